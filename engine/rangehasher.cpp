// SPDX-License-Identifier: MIT
#include "engine/rangehasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/failure.h"
#include "engine/openfile.h"

namespace quarvel {
namespace {

// A range's bytes are read in pieces of this size; the copy has just read them, so they
// come from memory.
constexpr size_t kReadPiece = size_t{1} << 20;
// How far the threads may fall behind the copy, in ranges handed over: far enough to even
// out, near enough that what they read is still in memory.
constexpr size_t kMaxWaiting = 32;
// Pieces read ahead of the slower of the two hashes.
constexpr size_t kPieces = 4;
// Up to this much is hashed in the caller's own thread, where starting one costs more than
// the hashing.
constexpr int64_t kHashedInCaller = int64_t{256} << 10;

}  // namespace

RangeHasher::RangeHasher(bool perPart, bool whole, DigestKind kind, int64_t total)
    : perPart_(perPart),
      whole_(whole),
      inCaller_(total >= 0 && total <= kHashedInCaller),
      partSha_(kind),
      wholeSha_(kind) {
  pieces_.resize(inCaller_ ? 1 : kPieces);
  for (Piece& piece : pieces_) piece.bytes.reset(new char[kReadPiece]);
  if (inCaller_) return;
  reader_ = std::thread([this] { Read(); });
  if (perPart_ && whole_) helper_ = std::thread([this] { HashWhole(); });
}

RangeHasher::~RangeHasher() {
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
    // A hasher abandoned by a failure drops what it has not read.
    if (!failure_) failure_ = "abandoned";
    for (const Task& task : tasks_) {
      if (task.fd >= 0) ::close(task.fd);
    }
    tasks_.clear();
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (helper_.joinable()) helper_.join();
  if (readFd_ >= 0) ::close(readFd_);
}

void RangeHasher::Push(Task task) {
  if (inCaller_) {
    if (failure_) {
      if (task.fd >= 0) ::close(task.fd);
      return;  // Finish reports it
    }
    try {
      Handle(task);
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return tasks_.size() < kMaxWaiting || failure_; });
  if (failure_) {
    if (task.fd >= 0) ::close(task.fd);
    return;  // Finish reports it
  }
  tasks_.push_back(std::move(task));
  lock.unlock();
  changed_.notify_all();
}

void RangeHasher::BeginPart(int fd, const std::string& path, bool watched) {
  std::optional<struct stat> before;
  if (watched) {
    before.emplace();
    if (::fstat(fd, &*before) != 0) throw Failure(Action::Read, path, errno);
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    throw Failure(Action::Read, path, errno);
  }
  Push({Task::Begin, copy, path, 0, 0, before});
}

void RangeHasher::Add(int64_t offset, int64_t length) {
  if (length > 0) Push({Task::Range, -1, {}, offset, length, {}});
}

void RangeHasher::EndPart() { Push({Task::End, -1, {}, 0, 0, {}}); }

void RangeHasher::AddParts(int fd, const std::string& path, int64_t offset,
                           std::vector<int64_t> sizes) {
  if (sizes.empty()) return;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw Failure(Action::Read, path, errno);
  Push({Task::Parts, copy, path, offset, 0, {}, std::move(sizes)});
}

RangeHasher::Digests RangeHasher::Finish() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  changed_.notify_all();
  changed_.wait(lock,
                [this] { return (tasks_.empty() && !reading_ && forWhole_.empty()) || failure_; });
  if (failure_) throw Failure(*failure_);
  // Every piece is hashed, and both threads wait: the contexts are free to read.
  Digests digests;
  digests.parts = digests_;
  digests.changed = changedPart_;
  if (whole_) digests.whole = (perPart_ ? wholeSha_ : partSha_).Final();
  return digests;
}

void RangeHasher::Failed(const std::string& message) {
  const std::lock_guard lock(mutex_);
  if (!failure_) failure_ = message;
  changed_.notify_all();
}

bool RangeHasher::HashRange(int fd, const std::string& path, int64_t offset, int64_t length,
                            const std::vector<int64_t>& ends) {
  // With one hash wanted, it is kept in partSha_, whichever it is.
  const bool shared = perPart_ && whole_;
  size_t next = 0;
  const auto endParts = [&](int64_t at) {
    for (; next < ends.size() && ends[next] <= at; ++next) {
      if (perPart_) digests_.push_back(partSha_.Final());
      ++partsDone_;
    }
  };
  endParts(0);
  for (int64_t done = 0; done < length;) {
    // A free piece: with two hashes, one the other thread is done with.
    size_t slot = 0;
    {
      std::unique_lock wait(mutex_);
      changed_.wait(wait, [&] {
        for (slot = 0; slot < pieces_.size() && pieces_[slot].users > 0; ++slot) {
        }
        return slot < pieces_.size() || failure_;
      });
      if (failure_) return false;
      pieces_[slot].users = 1;
    }
    Piece& piece = pieces_[slot];
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kReadPiece));
    ssize_t n;
    do n = ::pread(fd, piece.bytes.get(), want, offset + done);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      throw Failure(Action::Read, path, n < 0 ? errno : EIO);
    }
    piece.size = static_cast<size_t>(n);
    if (shared && inCaller_) {
      wholeSha_.Update(piece.bytes.get(), piece.size);
    } else if (shared) {
      {
        const std::lock_guard hand(mutex_);
        piece.users = 2;
        forWhole_.push_back(slot);
      }
      changed_.notify_all();
    }
    // Each part's hash ends where the part does, inside the piece or at its end.
    for (size_t from = 0; from < piece.size;) {
      const size_t to = next < ends.size()
                            ? static_cast<size_t>(std::min<int64_t>(ends[next] - done, n))
                            : piece.size;
      partSha_.Update(piece.bytes.get() + from, to - from);
      from = to;
      endParts(done + static_cast<int64_t>(from));
    }
    done += n;
    {
      const std::lock_guard release(mutex_);
      --piece.users;
    }
    changed_.notify_all();
  }
  return true;
}

bool RangeHasher::Handle(Task& task) {
  if (task.kind == Task::Begin) {
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = task.fd;
    readPath_ = task.path;
    readBefore_ = task.before;
  } else if (task.kind == Task::End) {
    if (readBefore_ && !changedPart_ && !UnchangedSince(*readBefore_, readFd_, readPath_)) {
      changedPart_ = partsDone_;
    }
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
    HashRange(-1, readPath_, 0, 0, {0});  // ends the part
  } else if (task.kind == Task::Range) {
    return HashRange(readFd_, readPath_, task.offset, task.length, {});
  } else {
    std::vector<int64_t> ends;
    int64_t at = 0;
    for (const int64_t size : task.sizes) ends.push_back(at += size);
    const OpenFile parts(task.fd, task.path);
    return HashRange(parts.fd(), task.path, task.offset, at, ends);
  }
  return true;
}

void RangeHasher::Read() {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !tasks_.empty() || finishing_ || failure_; });
    if (tasks_.empty() || failure_) break;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    reading_ = true;
    lock.unlock();
    changed_.notify_all();
    try {
      if (!Handle(task)) break;
    } catch (const std::exception& e) {
      Failed(e.what());
      break;
    }
    lock.lock();
    reading_ = false;
    lock.unlock();
    changed_.notify_all();
  }
  const std::lock_guard lock(mutex_);
  reading_ = false;
  changed_.notify_all();
}

void RangeHasher::HashWhole() {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] {
      return !forWhole_.empty() || failure_ || (finishing_ && tasks_.empty() && !reading_);
    });
    if (forWhole_.empty() || failure_) {
      if (failure_ || finishing_) break;
      continue;
    }
    Piece& piece = pieces_[forWhole_.front()];
    lock.unlock();
    try {
      wholeSha_.Update(piece.bytes.get(), piece.size);
    } catch (const std::exception& e) {
      Failed(e.what());
      break;
    }
    lock.lock();
    forWhole_.pop_front();
    --piece.users;
    lock.unlock();
    changed_.notify_all();
  }
}

}  // namespace quarvel
