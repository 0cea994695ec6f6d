// SPDX-License-Identifier: MIT
// SHA-256 checksums of parts and whole files, and the checksum file that travels with a run
// in the format sha256sum reads and writes. The hashing itself is the system's libcrypto,
// which uses the processor's SHA instructions; it is loaded only when a checksum is made.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvel {

using Digest = std::array<uint8_t, 32>;

std::string DigestHex(const Digest& digest);

// One SHA-256 computation. The first one loads libcrypto and fails ("Unable to compute
// checksums: …") when it cannot.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  // The digest of everything given; starts a new computation afterwards.
  Digest Final();

 private:
  void* context_;
};

// One line of a checksum file: "<64 hex digits>  <name>", a name holding a backslash or a
// line feed written escaped behind a leading backslash, as sha256sum does.
std::string ChecksumLine(const Digest& digest, const std::string& name);

struct ChecksumEntry {
  std::string name;
  Digest digest;
};
// The lines of a checksum file (text or binary mode, either line ending); fails naming the
// file and the line for a line that is none.
std::vector<ChecksumEntry> ParseChecksumFile(const std::string& text, const std::string& path);

// Hashes ranges of files on a thread of its own while the caller goes on copying: the
// caller hands over each range once its bytes are written, and reads the digests at the
// end. Each range is read back from the file it was written to, so what is hashed is what
// the file holds. `perPart` gives a digest for each part; otherwise one for all ranges.
class RangeHasher {
 public:
  explicit RangeHasher(bool perPart);
  ~RangeHasher();
  RangeHasher(const RangeHasher&) = delete;
  RangeHasher& operator=(const RangeHasher&) = delete;

  // The ranges that follow, up to EndPart, are of the part in `fd` (duplicated here, so
  // the caller may close its own), named `path` in messages.
  void BeginPart(int fd, const std::string& path);
  void Add(int64_t offset, int64_t length);
  void EndPart();
  // Waits for every range; fails with the read failure the thread met, if any.
  std::vector<Digest> Finish();

 private:
  struct Task {
    enum Kind { Begin, Range, End } kind;
    int fd = -1;
    std::string path;
    int64_t offset = 0, length = 0;
  };
  void Push(Task task);
  void Run();

  const bool perPart_;
  Sha256 sha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  bool finishing_ = false;
  bool working_ = false;
  std::optional<std::string> failure_;
  std::vector<Digest> digests_;
  std::thread thread_;
};

}  // namespace quarvel
