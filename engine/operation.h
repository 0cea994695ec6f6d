// SPDX-License-Identifier: MIT
// What the split and the merge share inside the engine: the progress an operation shows,
// the way it stops when asked, and the hashing of what it copies.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/checksum.h"
#include "engine/openfile.h"
#include "engine/rangehasher.h"
#include "engine/splitmerge.h"

namespace quarvel {

// The position an operation shows, kept here: the host only draws it. It follows the bytes
// done over the whole operation (the parts done, where there are no bytes), so that it moves
// evenly however many parts there are.
class Progress {
 public:
  explicit Progress(SplitMergeHost& host) : host_(host) { Set(0); }
  int Position() const { return position_; }
  // The position once `bytes` of `total` (or `parts` of `count`) are done.
  static int At(int64_t bytes, int64_t total, int64_t parts, int64_t count) {
    const double done = total > 0   ? static_cast<double>(bytes) / static_cast<double>(total)
                        : count > 0 ? static_cast<double>(parts) / static_cast<double>(count)
                                    : 1.0;
    return static_cast<int>(std::clamp(100.0 * done, 0.0, 100.0));
  }
  void Set(int position) {
    position_ = position;
    host_.SetProgressPosition(position_);
  }

 private:
  SplitMergeHost& host_;
  int position_ = 0;
};

// Throws `stopped` where the host or a signal asks the operation to stop.
void StopWhenAsked(SplitMergeHost& host, const Stopped& stopped);

// Whether the file has a byte at `offset`. The size a file system gives is only what it
// said then: a file that grew since, or one whose size reads short (as under /proc), still
// has bytes past it.
bool HasByteAt(const OpenFile& file, int64_t offset);

bool SameFile(const struct stat& a, const struct stat& b);

// The digest of all the file holds.
Digest DigestOf(const OpenFile& file, DigestKind kind);

// Hashes what is copied, as it is copied: the parts one by one and all of it. The bytes are
// read where they were copied from, whose pages are warm, rather than where they went: on
// tmpfs a read of pages just written makes the copy wait for the kernel's page lists.
class CopyHashes {
 public:
  // `total`: the bytes to be hashed, where known (-1 where not).
  CopyHashes(bool parts, bool whole, DigestKind kind = DigestKind::Sha256, int64_t total = -1) {
    if (parts || whole) hasher_.emplace(parts, whole, kind, total);
  }
  // The part's bytes start at `offset` in `file`; see RangeHasher for `watched`.
  void Begin(const OpenFile& file, int64_t offset, bool watched = false) {
    offset_ = offset;
    handed_ = 0;
    if (hasher_) hasher_->BeginPart(file.fd(), file.path(), watched);
  }
  // The part's bytes up to `copied` are in the file.
  void CopiedUpTo(int64_t copied) {
    if (hasher_) hasher_->Add(offset_ + handed_, copied - handed_);
    handed_ = copied;
  }
  void End(int64_t copied) {
    CopiedUpTo(copied);
    if (hasher_) hasher_->EndPart();
  }
  // Many small parts in one hand-over, copied already: one after another in `file` from
  // `offset`, of `sizes`.
  void Parts(const OpenFile& file, int64_t offset, std::vector<int64_t> sizes) {
    if (hasher_) hasher_->AddParts(file.fd(), file.path(), offset, std::move(sizes));
  }
  RangeHasher::Digests Finish() { return hasher_ ? hasher_->Finish() : RangeHasher::Digests(); }

 private:
  std::optional<RangeHasher> hasher_;
  int64_t offset_ = 0, handed_ = 0;
};

// Work on a thread of its own while the caller copies: a long read whose outcome the copy
// needs only at the end. It must not touch the host. Where the caller leaves before it is
// waited for, it is asked to stop and waited for all the same, so that nothing it writes
// into outlives the caller's frame.
class Beside {
 public:
  // `work` looks at `stop` between its pieces, and throws to end where it is set.
  explicit Beside(std::function<void(const std::atomic<bool>& stop)> work);
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  // Waits until it is done, calling `tick` every tenth of a second meanwhile (where it
  // throws, the work is asked to stop); rethrows what the work threw, each time asked.
  void Wait(const std::function<void()>& tick);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace quarvel
