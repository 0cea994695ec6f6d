// SPDX-License-Identifier: MIT
// SHA-256 checksums of parts and whole files, and the checksum file that travels with a run
// in the format sha256sum reads and writes. The hashing itself is the system's libcrypto,
// which uses the processor's SHA instructions; it is loaded only when a checksum is made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace quarvel
