// SPDX-License-Identifier: MIT
#include "form/backgroundjob.h"

#include <utility>

namespace quarvel {

// The engine's host on the job's thread: it only records, for the starting thread to read.
class BackgroundJob::Host : public JobHost {
 public:
  explicit Host(BackgroundJob& job) : job_(job) {}
  void SetProgressPosition(int p) override {
    const std::lock_guard hold(job_.lock_);
    job_.progress_.position = p;
    // A new overall position ends the display of a part under way, until PartProgress sets it
    // again.
    job_.progress_.inPart = false;
  }
  // Nothing to handle here: the window's own thread handles its events all along.
  void ProcessPendingEvents() override {}
  void PartProgress(int from, int to, int64_t copied, int64_t total) override {
    const std::lock_guard hold(job_.lock_);
    job_.progress_.inPart = true;
    job_.progress_.from = from;
    job_.progress_.to = to;
    job_.progress_.copied = copied;
    job_.progress_.total = total;
  }
  void BytesDone(int64_t done, int64_t total) override {
    const std::lock_guard hold(job_.lock_);
    job_.progress_.bytesDone = done;
    job_.progress_.bytesTotal = total;
  }
  bool StopRequested() override {
    // Called without the lock, so that a pause that blocks does not hold up Now() or TakeCreated()
    // on the other thread.
    if (job_.pause_) job_.pause_();
    return job_.stop_;
  }
  void Created(const std::string& file) override {
    const std::lock_guard hold(job_.lock_);
    job_.created_.push_back(file);
  }

 private:
  BackgroundJob& job_;
};

BackgroundJob::BackgroundJob(JobWork work, std::function<void()> ended, std::function<void()> pause)
    : pause_(std::move(pause)) {
  // Started in the body, once the members it uses are initialized; the thread owns its copies of
  // work and ended.
  thread_ = std::thread([this, work = std::move(work), ended = std::move(ended)] {
    Host host(*this);
    try {
      work(host, result_);
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is kept for
      // Failure().
      failure_ = std::current_exception();
    }
    // Set after result_ and failure_, which are read without the lock once this is true, and
    // before ended(), so that whoever it wakes finds the job finished.
    finished_ = true;
    if (ended) ended();
  });
}

BackgroundJob::~BackgroundJob() {
  // Must come before the join, which otherwise waits for the work to run to its end.
  stop_ = true;
  thread_.join();
}

BackgroundJob::Progress BackgroundJob::Now() const {
  const std::lock_guard hold(lock_);
  return progress_;
}

std::vector<std::string> BackgroundJob::TakeCreated() {
  const std::lock_guard hold(lock_);
  // Leaves the list empty, so each recorded file is handed over once.
  return std::exchange(created_, {});
}

}  // namespace quarvel
