// SPDX-License-Identifier: MIT
// The hashing of what a split or a merge copies, beside the copy: the bytes are read where
// they were copied from, on threads of their own.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/checksum.h"

namespace quarvel {

// Hashes ranges of files on threads of their own while the caller goes on copying: the
// caller hands over each range once its bytes are copied, and reads the digests at the
// end. Each part gets a digest when `perPart`, all ranges together one when `whole`; with
// both, the two hashes run on two threads over the same bytes, read once.
class RangeHasher {
 public:
  // `total`, where known (not -1), is how much will be hashed: a little is hashed in the
  // caller's thread as it is handed over, with Finish's results all the same.
  RangeHasher(bool perPart, bool whole, DigestKind kind = DigestKind::Sha256, int64_t total = -1);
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
  // Many parts in one hand-over, each as BeginPart, Add and EndPart would give it: they lie
  // one after another in `fd` from `offset`, of `sizes`. Small parts cost the threads a
  // hand-over each otherwise, and a split into 200,000 parts as much again as the copy.
  void AddParts(int fd, const std::string& path, int64_t offset, std::vector<int64_t> sizes);

  struct Digests {
    std::vector<Digest> parts;
    std::optional<Digest> whole;
    std::optional<size_t> changed;  // the first watched part that changed, counted from 0
  };
  // Waits for every range; fails with the read failure met, if any.
  Digests Finish();

 private:
  struct Task {
    enum Kind { Begin, Range, End, Parts } kind;
    int fd = -1;
    std::string path;
    int64_t offset = 0, length = 0;
    std::optional<struct stat> before;  // of a watched part
    std::vector<int64_t> sizes = {};    // of Parts
  };
  // Hashes `length` bytes of fd from `offset`, each part's hash ended where `ends` (offsets
  // from `offset`, rising) says; false once it failed or was abandoned.
  bool HashRange(int fd, const std::string& path, int64_t offset, int64_t length,
                 const std::vector<int64_t>& ends);
  // A piece of a range, read once into one of a few buffers and hashed from there by both
  // threads; free again when both are done with it.
  struct Piece {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    int users = 0;
  };
  void Push(Task task);
  // One task, on the reading thread or in the caller's; false once it failed or was
  // abandoned.
  bool Handle(Task& task);
  void Read();       // the reading thread, which also keeps the parts' hash
  void HashWhole();  // the second thread, with both hashes
  void Failed(const std::string& message);

  const bool perPart_, whole_;
  const bool inCaller_;  // no threads: every task is done as it is handed over
  // The part being read, between its Begin and its End.
  int readFd_ = -1;
  std::string readPath_;
  std::optional<struct stat> readBefore_;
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
  size_t partsDone_ = 0;  // parts whose hash has ended
  std::thread reader_, helper_;
};

}  // namespace quarvel
