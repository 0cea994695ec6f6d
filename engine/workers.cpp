// SPDX-License-Identifier: MIT
#include "engine/workers.h"

#include <algorithm>
#include <chrono>

namespace quarvel {

// hardware_concurrency() gives 0 where the count is unknown; raising it to 1 first keeps the
// unsigned subtraction from wrapping and leaves no helpers.
size_t HelperThreads() { return std::max(1U, std::thread::hardware_concurrency()) - 1; }

Workers::Workers(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

Workers::~Workers() {
  {
    // Set under the lock, so that a helper between testing its condition and falling asleep cannot
    // miss the wake-up.
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// Works on the round's items until none is left; called with the lock held.
void Workers::Take(std::unique_lock<std::mutex>& lock) {
  while (work_ && next_ < items_) {
    const size_t item = next_++;
    ++busy_;
    // Stays valid while unlocked: busy_ is already raised, and Run does not return before it is 0
    // again.
    const std::function<void(size_t)>& work = *work_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      work(item);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    --busy_;
    if (failed && !failure_) {
      failure_ = failed;
      // Passes over the items not yet begun, which ends the loop in every thread and lets Run's
      // done hold.
      next_ = items_;
    }
  }
  if (busy_ == 0) changed_.notify_all();
}

void Workers::Serve() {
  std::unique_lock lock(mutex_);
  uint64_t seen = 0;
  for (;;) {
    // A helper that wakes late may find its round over and work_ null, so a new round number alone
    // is not enough.
    changed_.wait(lock, [&] { return ending_ || (round_ != seen && work_ && next_ < items_); });
    if (ending_) return;
    seen = round_;
    Take(lock);
  }
}

void Workers::Run(size_t items, const std::function<void(size_t)>& work,
                  const std::function<void()>& tick) {
  std::unique_lock lock(mutex_);
  work_ = &work;
  items_ = items;
  next_ = 0;
  failure_ = nullptr;
  ++round_;
  changed_.notify_all();
  const auto done = [&] { return busy_ == 0 && next_ >= items_; };
  // Without helpers the caller must take the items itself, even where a tick is given, which then
  // is not called.
  if (!tick || threads_.empty()) {
    Take(lock);
  } else {
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100), done)) {
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  changed_.wait(lock, done);
  work_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Workers::RunInPieces(size_t items, size_t length,
                          const std::function<void(size_t, size_t, size_t)>& work) {
  if (items == 0) return;
  // Threads, the caller's included, over items, rounded up: 3 helpers and 2 items give (3 + 2) / 2
  // = 2 pieces each.
  const size_t pieces = std::max<size_t>(1, (threads_.size() + items) / items);
  const size_t piece = std::max<size_t>(64, (length / pieces + 63) / 64 * 64);
  Run(items * pieces, [&](size_t i) {
    const size_t from = (i % pieces) * piece;
    const size_t to = std::min(length, from + piece);
    if (from < to) work(i / pieces, from, to);
  });
}

}  // namespace quarvel
