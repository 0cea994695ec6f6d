// SPDX-License-Identifier: MIT
// A split, merge, repair or check on a thread of its own, so that the window goes on
// answering, and its boxes and dialogs open and close, while the engine works. The thread
// shares with the one that started it only what this holds, under its lock: the progress
// it reached, the files it wrote, whether it was asked to stop, and how it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/splitmerge.h"

namespace quarvel {

// What a job tells besides its progress: each file written, once it is complete. On a
// background job it is said on the thread that started the job, at the next look.
class JobHost : public SplitMergeHost {
 public:
  virtual void Created(const std::string& file) = 0;
};

// What the engine gave back: parts written or rebuilt, whether a check found the run whole,
// and the lines it told for the user.
struct JobResult {
  int64_t count = 0;
  bool whole = false;
  std::vector<std::string> told;
};

using JobWork = std::function<void(JobHost&, JobResult&)>;

class BackgroundJob {
 public:
  // Starts `work` on a new thread. `ended` runs on that thread once the job has finished, to
  // wake whoever looks at it. `pause`, where given, runs there each time the engine asks
  // whether to stop (after each chunk, between parts): for tests that hold a job.
  BackgroundJob(JobWork work, std::function<void()> ended, std::function<void()> pause = {});
  // Asks the job to stop and waits for its thread: it ends with the round trip kept.
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  struct Progress {
    int position = 0;     // 0 .. 100, as SetProgressPosition had it
    bool inPart = false;  // a long part is under way: from .. to over copied of total
    int from = 0, to = 0;
    int64_t copied = 0, total = 0;
    int64_t bytesDone = 0, bytesTotal = 0;
  };
  Progress Now() const;
  // The files written since the last call.
  std::vector<std::string> TakeCreated();
  void RequestStop() { stop_ = true; }
  bool Finished() const { return finished_; }
  // Once Finished: what the engine gave back, and the failure it ended with, if any.
  const JobResult& Result() const { return result_; }
  std::exception_ptr Failure() const { return failure_; }

 private:
  class Host;
  mutable std::mutex lock_;
  Progress progress_;
  std::vector<std::string> created_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::function<void()> pause_;
  JobResult result_;            // the thread's until finished_
  std::exception_ptr failure_;  // likewise
  std::thread thread_;
};

}  // namespace quarvel
