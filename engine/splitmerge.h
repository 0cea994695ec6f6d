// SPDX-License-Identifier: MIT
// The splitter and the merger. They reach the window only through SplitMergeHost, so they
// run the same under the real window, the command line and the tests.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

class SplitMergeHost {
 public:
  virtual ~SplitMergeHost() = default;
  // The current number of parts, never below 1.
  virtual int32_t NumberOfParts() = 0;
  virtual int ProgressPosition() = 0;
  // Stores p limited to 0 .. 100.
  virtual void SetProgressPosition(int p) = 0;
  // Lets the window handle every waiting event; any handler may run from here.
  virtual void ProcessPendingEvents() = 0;
  // While one part is copied, after each chunk of kPartChunk bytes: `copied` of about
  // `total` bytes of the part are done, over which the position goes from `from` to `to`.
  // Only for showing it: no handler may run from here. Does nothing unless overridden.
  virtual void PartProgress(int from, int to, int64_t copied, int64_t total) {
    (void)from, (void)to, (void)copied, (void)total;
  }
};

// How much of a part is copied between two calls of PartProgress: a tenth of a second or
// less at the speed of a slow disk, and few enough calls to cost nothing on a fast one.
constexpr int64_t kPartChunk = int64_t{8} << 20;

// Cuts source into the parts source._1 .. source._N of splitSize bytes each, N being the
// host's number of parts when the split starts.
void SplitFile(SplitMergeHost& host, const std::string& source, int32_t splitSize);

// Joins firstPart and the parts that follow it, for as long as the next one exists, into
// output.
void MergeFiles(SplitMergeHost& host, const std::string& firstPart, const std::string& output);

}  // namespace quarvel
