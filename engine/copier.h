// SPDX-License-Identifier: MIT
// The byte copy under the splitter and the merger, which lets the kernel move the data where
// it can.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/openfile.h"

namespace quarvel {

// Copies up to `count` bytes (all of them for a negative count) from `from`, starting at
// `offset`, to the current position of `to`. Gives the bytes copied; fewer than asked means
// the source ended. A range into memory (tmpfs) is read and written through a buffer; one
// that starts on a block boundary on both sides goes through the kernel's copy (falling back once
// for the rest of the operation where the files do not support it); any other is spliced through a
// pipe, or read and written through a buffer where the files or the system allow no pipe.
class Copier {
 public:
  enum class Method { CopyFileRange, SendFile, Pipe, ReadWrite };
  // `only`: this way of copying whatever the alignment, with its fallbacks where it fails.
  explicit Copier(std::optional<Method> only = std::nullopt);
  ~Copier();
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;
  int64_t Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count);
  // The same, calling `chunkDone` with the bytes copied so far each time another `chunk`
  // bytes are done and more may follow.
  int64_t Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count,
               int64_t chunk, const std::function<void(int64_t)>& chunkDone);
  // The bytes the last Copy moved, also where it failed part of the way: what a reader of a
  // stream it wrote to has had.
  int64_t LastCopied() const { return lastCopied_; }

 private:
  // Whether the file lies in memory (tmpfs, ramfs), where a buffer copies fastest. Looked
  // at once: an operation's copies all go into one folder (a split's parts) or one file.
  bool IsInMemory(const OpenFile& to);
  // Whether the copy starts on a block boundary of the file system on both sides.
  static bool IsAligned(const OpenFile& from, int64_t offset, const OpenFile& to);
  // One chunk each; both fail with the side that failed. ThroughPipe gives -1 with errno
  // set where the files cannot be spliced, or splicing is refused `atStart` of the range.
  ssize_t ThroughPipe(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t want,
                      bool atStart);
  ssize_t ReadWrite(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t want);
  bool OpenPipe();
  void ClosePipe();

  Method method_ = Method::CopyFileRange;
  bool forced_ = false;
  bool pipeRefused_ = false;
  std::optional<bool> inMemory_;
  int pipe_[2] = {-1, -1};
  int64_t pipeSize_ = 0;
  int64_t lastCopied_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// Copies ranges too small for the kernel's copy to pay (a split into many small parts): the
// source is read many ranges at a time into a buffer, and each range is written from there
// with one call, as split(1) writes its parts.
class BufferedCopier {
 public:
  // For ranges of at most `rangeSize` bytes.
  explicit BufferedCopier(int64_t rangeSize);
  // Up to `count` bytes of `from` at `offset` into `to`, a new file, from its start; fewer
  // means the source ended.
  int64_t Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count);

 private:
  size_t size_;
  std::unique_ptr<char[]> buffer_;
  int64_t start_ = 0;  // where in the source the buffer's bytes are from
  size_t held_ = 0;
};

}  // namespace quarvel
