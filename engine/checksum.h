// SPDX-License-Identifier: MIT
// SHA-256 checksums of parts and whole files, and the checksum file that travels with a run
// in the format sha256sum reads and writes. The hashing itself is the system's libcrypto,
// which uses the processor's SHA instructions; it is loaded only when a checksum is made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/failure.h"
#include "engine/naming.h"

namespace quarvel {

// The digests a checksum file beside a run may hold: SHA-256 (what Quarvel writes, as
// sha256sum does), and SHA-1, MD5 and the CRC-32 of SFV files, which other tools leave.
enum class DigestKind { Sha256, Sha1, Md5, Crc32 };
// A digest's bytes; a shorter kind leaves the rest zero.
using Digest = std::array<uint8_t, 32>;

size_t DigestSize(DigestKind kind);
// As the --tag lines of the coreutils name it ("SHA256", "SHA1", "MD5").
const char* DigestTag(DigestKind kind);

std::string DigestHex(const Digest& digest);

// One digest computation. The first one loads libcrypto (zlib for CRC-32) and fails
// ("Unable to compute checksums: …") when it cannot.
class Hasher {
 public:
  explicit Hasher(DigestKind kind = DigestKind::Sha256);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const void* data, size_t size);
  // The digest of everything given; starts a new computation afterwards.
  Digest Final();
  // The digest of everything given so far; the computation goes on.
  Digest SoFar() const;

 private:
  const void* Algorithm() const;
  DigestKind kind_;
  void* context_ = nullptr;
  unsigned long crc_ = 0;
};

// One line of a checksum file: "<64 hex digits>  <name>", a name holding a backslash, a
// line feed or a carriage return written escaped behind a leading backslash, as sha256sum
// does.
std::string ChecksumLine(const Digest& digest, const std::string& name);

// One line of an SFV file: "<name> <8 hex digits>", as cksfv and the Windows checkers read
// it. Nothing where the name cannot stand in one (a line end in it, a leading blank or ';',
// which read as something else).
std::optional<std::string> SfvLine(const Digest& digest, const std::string& name);

struct ChecksumEntry {
  std::string name;
  Digest digest;
};
// Reads a checksum file line by line as `sha256sum -c` reads it (`sha1sum -c`, `md5sum -c`
// for those kinds; for CRC-32, the lines of an SFV file: "name CRC", ';' comments):
// "<digest>  name" and
// "<digest> *name" (text and binary), the lines of `sha256sum --tag` ("SHA256 (name) =
// <digest>"), and "<digest> name" with one blank (not mixed in one file with the first form,
// as sha256sum refuses that too); blanks before a line, a backslash before it for an escaped
// name, hex digits in either case, either line ending, '#' comment lines and blank lines.
// Fails naming the file and the line for a line that is none of these.
class ChecksumReader {
 public:
  explicit ChecksumReader(std::string path, DigestKind kind = DigestKind::Sha256)
      : path_(std::move(path)), kind_(kind) {}
  // The next line, without its line feed: the entry it holds, or none.
  std::optional<ChecksumEntry> Line(std::string line);

 private:
  enum class Form { Unknown, Marked, OneBlank };
  std::string path_;
  DigestKind kind_;
  int64_t number_ = 0;
  Form form_ = Form::Unknown;
};

// Every entry of the checksum file at `path`, read as it streams by: a run may have more
// parts than would be wise to hold as text. Fails as ChecksumReader does, and where the file
// cannot be read.
void ForEachChecksumEntry(const std::string& path, DigestKind kind,
                          const std::function<void(const ChecksumEntry&)>& take);

// The checksum files beside a run (NAME and one of these extensions), in the order a merge
// looks for them: the first there is the one it checks the run against.
struct ChecksumFileForm {
  const char* extension;
  DigestKind kind;
};
const std::vector<ChecksumFileForm>& ChecksumFileForms();

// What the first checksum file beside the run of `naming` lists, as a merge and a check read
// it: a line for a file of the run's folder, named as sha256sum was given it ("./name", or a
// path to that folder); every name listed once, or alike. Nothing where there is no such
// file. Fails (as `action` of firstPart) for one of another user than `owner`, and for a
// name listed twice with different digests.
struct RunChecksums {
  std::string path;
  DigestKind kind = DigestKind::Sha256;
  std::map<int64_t, Digest> parts;  // by part number
  std::optional<Digest> whole;      // of the joined file
};
std::optional<RunChecksums> ReadRunChecksums(const std::string& firstPart, const RunNaming& naming,
                                             uid_t owner, Action action);

// Hashes ranges of files on threads of their own while the caller goes on copying: the
// caller hands over each range once its bytes are copied, and reads the digests at the
// end. Each part gets a digest when `perPart`, all ranges together one when `whole`; with
// both, the two hashes run on two threads over the same bytes, read once.
class RangeHasher {
 public:
  RangeHasher(bool perPart, bool whole, DigestKind kind = DigestKind::Sha256);
  ~RangeHasher();
  RangeHasher(const RangeHasher&) = delete;
  RangeHasher& operator=(const RangeHasher&) = delete;

  // The ranges that follow, up to EndPart, are of the part in `fd` (duplicated here, so
  // the caller may close its own), named `path` in messages. A `watched` file is looked at
  // now and again once its ranges are hashed: one written to in between (its change time
  // moved) may hold other bytes than were copied from it, and Finish names the part.
  void BeginPart(int fd, const std::string& path, bool watched = false);
  void Add(int64_t offset, int64_t length);
  void EndPart();

  struct Digests {
    std::vector<Digest> parts;
    std::optional<Digest> whole;
    std::optional<size_t> changed;  // the first watched part that changed, counted from 0
  };
  // Waits for every range; fails with the read failure met, if any.
  Digests Finish();

 private:
  struct Task {
    enum Kind { Begin, Range, End } kind;
    int fd = -1;
    std::string path;
    int64_t offset = 0, length = 0;
    std::optional<struct stat> before;  // of a watched part
  };
  // A piece of a range, read once into one of a few buffers and hashed from there by both
  // threads; free again when both are done with it.
  struct Piece {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    int users = 0;
  };
  void Push(Task task);
  void Read();       // the reading thread, which also keeps the parts' hash
  void HashWhole();  // the second thread, with both hashes
  void Failed(const std::string& message);

  const bool perPart_, whole_;
  Hasher partSha_, wholeSha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  std::vector<Piece> pieces_;
  std::deque<size_t> forWhole_;  // pieces read, in order, for the whole file's hash
  bool finishing_ = false;
  bool reading_ = false;
  std::optional<std::string> failure_;
  std::vector<Digest> digests_;
  std::optional<size_t> changedPart_;
  std::thread reader_, helper_;
};

}  // namespace quarvel
