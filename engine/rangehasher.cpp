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

}  // namespace

RangeHasher::RangeHasher(bool perPart, bool whole, DigestKind kind)
    : perPart_(perPart), whole_(whole), partSha_(kind), wholeSha_(kind) {
  pieces_.resize(kPieces);
  for (Piece& piece : pieces_) piece.bytes.reset(new char[kReadPiece]);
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
  reader_.join();
  if (helper_.joinable()) helper_.join();
}

void RangeHasher::Push(Task task) {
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

void RangeHasher::Read() {
  int fd = -1;
  std::string path;
  std::optional<struct stat> before;
  size_t part = 0;
  // With one hash wanted, it is kept here, in partSha_, whichever it is.
  const bool shared = perPart_ && whole_;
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
      if (task.kind == Task::Begin) {
        if (fd >= 0) ::close(fd);
        fd = task.fd;
        path = task.path;
        before = task.before;
      } else if (task.kind == Task::End) {
        if (before && !changedPart_ && !UnchangedSince(*before, fd, path)) changedPart_ = part;
        if (fd >= 0) ::close(fd);
        fd = -1;
        ++part;
        if (perPart_) digests_.push_back(partSha_.Final());
      }
      for (int64_t done = 0; task.kind == Task::Range && done < task.length;) {
        // A free piece: with two hashes, one the other thread is done with.
        size_t slot = 0;
        {
          std::unique_lock wait(mutex_);
          changed_.wait(wait, [&] {
            for (slot = 0; slot < pieces_.size() && pieces_[slot].users > 0; ++slot) {
            }
            return slot < pieces_.size() || failure_;
          });
          if (failure_) break;
          pieces_[slot].users = 1;
        }
        Piece& piece = pieces_[slot];
        const size_t want = static_cast<size_t>(std::min<int64_t>(task.length - done, kReadPiece));
        ssize_t n;
        do n = ::pread(fd, piece.bytes.get(), want, task.offset + done);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
          throw Failure(Action::Read, path, n < 0 ? errno : EIO);
        }
        piece.size = static_cast<size_t>(n);
        done += n;
        if (shared) {
          {
            const std::lock_guard hand(mutex_);
            piece.users = 2;
            forWhole_.push_back(slot);
          }
          changed_.notify_all();
        }
        partSha_.Update(piece.bytes.get(), piece.size);
        {
          const std::lock_guard release(mutex_);
          --piece.users;
        }
        changed_.notify_all();
      }
    } catch (const std::exception& e) {
      Failed(e.what());
      break;
    }
    lock.lock();
    reading_ = false;
    lock.unlock();
    changed_.notify_all();
  }
  if (fd >= 0) ::close(fd);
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
