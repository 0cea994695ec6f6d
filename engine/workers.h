// SPDX-License-Identifier: MIT
// A few threads kept for work that comes in rounds of independent items: the calling thread
// hands over a round and works on it too, and the round ends when every item is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel {

// As many threads as the processor has, less the caller's.
size_t HelperThreads();

class Workers {
 public:
  // `threads` besides the caller's.
  explicit Workers(size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Calls work(0) ... work(items - 1), in no set order and on any of the threads, and
  // returns when all are done; rethrows the first exception an item threw (the items not
  // yet begun are then passed over). With `tick`, the caller's thread takes no item but
  // calls it every tenth of a second until they are done; it must not throw.
  void Run(size_t items, const std::function<void(size_t)>& work,
           const std::function<void()>& tick = {});
  // work(item, from, to) for each of `items` over `length` bytes, each cut into pieces of
  // whole 64-byte blocks where there are fewer items than threads, so that all have some.
  void RunInPieces(size_t items, size_t length,
                   const std::function<void(size_t item, size_t from, size_t to)>& work);

 private:
  void Serve();
  void Take(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void(size_t)>* work_ = nullptr;
  size_t items_ = 0, next_ = 0, busy_ = 0;
  uint64_t round_ = 0;
  bool ending_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace quarvel
