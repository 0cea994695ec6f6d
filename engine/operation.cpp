// SPDX-License-Identifier: MIT
#include "engine/operation.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "engine/failure.h"

namespace quarvel {
namespace {

// Lock-free, for a signal handler.
std::atomic<int> operationsRunning{0};
// Nothing sets this back to false, so one successful StopRunningOperation makes StopAsked true for
// the rest of the process.
std::atomic<bool> stopAll{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

}  // namespace

void StopWhenAsked(SplitMergeHost& host, const Stopped& stopped) {
  if (StopAsked(host)) throw stopped;
}

bool HasByteAt(const OpenFile& file, int64_t offset) {
  char probe;
  ssize_t n;
  do n = ::pread(file.fd(), &probe, 1, offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw Failure(Action::Read, file.path(), errno);
  return n > 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Digest DigestOf(const OpenFile& file, DigestKind kind) {
  Hasher hasher(kind);
  std::vector<char> block(size_t{1} << 20);
  // Reads by offset until pread returns 0, not up to a size taken beforehand, so bytes appended
  // meanwhile are hashed too; the file's position stays put.
  for (int64_t at = 0;;) {
    ssize_t n;
    do n = ::pread(file.fd(), block.data(), block.size(), at);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw Failure(Action::Read, file.path(), errno);
    if (n == 0) break;
    hasher.Update(block.data(), static_cast<size_t>(n));
    at += n;
  }
  return hasher.Final();
}

// The thread starts in the initializer and uses the other members at once, so thread_ must stay
// declared last.
Beside::Beside(std::function<void(const std::atomic<bool>& stop)> work)
    : thread_([this, work = std::move(work)] {
        std::exception_ptr failure;
        try {
          work(stop_);
        } catch (...) {
          // An exception leaving the thread function would end the process; it is kept here for
          // Wait to rethrow.
          failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        failure_ = failure;
        finished_ = true;
        done_.notify_all();
      }) {}

Beside::~Beside() {
  // Must come before the join, which would otherwise last until the work ends by itself.
  stop_ = true;
  thread_.join();
}

void Beside::Wait(const std::function<void()>& tick) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done_.wait_for(lock, std::chrono::milliseconds(100), [this] { return finished_; })) {
    // Unlocked during tick, so a slow tick can't keep the worker from recording its result.
    lock.unlock();
    try {
      tick();
    } catch (...) {
      stop_ = true;
      throw;
    }
    lock.lock();
  }
  if (failure_) std::rethrow_exception(failure_);
}

bool StopRunningOperation() noexcept {
  if (operationsRunning.load() == 0) return false;
  // exchange gives the previous value: the first request returns true, a repeated one false.
  return !stopAll.exchange(true);
}

bool StopAsked(SplitMergeHost& host) { return host.StopRequested() || stopAll.load(); }

RunningOperation::RunningOperation() { ++operationsRunning; }

RunningOperation::~RunningOperation() { --operationsRunning; }

}  // namespace quarvel
