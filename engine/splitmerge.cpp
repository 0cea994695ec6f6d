// SPDX-License-Identifier: MIT
#include "splitmerge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "failure.h"
#include "fileio.h"
#include "naming.h"

namespace quarvel {
namespace {

void AddProgress(SplitMergeHost& host, int64_t step) {
  // The sum can only exceed int for absurd steps; the host limits it to 100 anyway.
  const int64_t sum = host.ProgressPosition() + step;
  host.SetProgressPosition(sum > 1000 ? 1000 : static_cast<int>(sum));
}

// A split must never leave the end of its source out of every part, nor write parts of
// no size for a source that has bytes.
void CheckPartsHoldSource(const std::string& source, int64_t size, int32_t parts,
                          int32_t splitSize) {
  if (size == 0) return;
  if (splitSize <= 0) {
    throw Failure("Unable to split file " + QuotedPath(source) + ": the split size " +
                  FormatInt64(splitSize) + " must be at least 1");
  }
  if (int64_t{parts} * splitSize < size) {
    throw Failure("Unable to split file " + QuotedPath(source) + ": " + FormatInt64(parts) +
                  " parts of " + FormatInt64(splitSize) + " bytes cannot hold its " +
                  FormatInt64(size) + " bytes");
  }
}

// The size read at the start is only what the file system said then: a file that grew
// since, or one whose size reads short (as under /proc), still has bytes past the parts.
void CheckNothingLeftBehind(const OpenFile& from, int64_t copied, int32_t parts,
                            int32_t splitSize) {
  char probe;
  ssize_t n;
  do n = ::pread(from.fd(), &probe, 1, copied);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw UnableToRead(from.path(), errno);
  if (n > 0) {
    throw Failure("Unable to split file " + QuotedPath(from.path()) + ": it holds more than its " +
                  FormatInt64(parts) + " parts of " + FormatInt64(splitSize) +
                  " bytes took; it grew during the split, or its size reads short");
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creating the output empties it, so it must not be one of the parts it is to be made of.
void CheckOutputOutsideRun(const std::string& firstPart, const std::string& output) {
  // The output's own entry counts: a link there is refused when it is created.
  struct stat out {};
  if (::lstat(output.c_str(), &out) != 0) return;
  std::string current = firstPart;
  for (int64_t i = 1;; ++i) {
    struct stat part {};
    if (::stat(current.c_str(), &part) != 0 || S_ISDIR(part.st_mode)) return;
    if (SameFile(part, out)) {
      throw Failure("Unable to merge into " + QuotedPath(output) +
                    ": it is one of the parts to merge");
    }
    current = NextPartFileName(current, i + 1);
  }
}

}  // namespace

void SplitFile(SplitMergeHost& host, const std::string& source, int32_t splitSize) {
  host.SetProgressPosition(5);
  OpenFile from = OpenForReading(source);
  const int32_t parts = host.NumberOfParts();
  const int64_t size = from.Size();
  CheckPartsHoldSource(source, size, parts, splitSize);
  Copier copier;
  int64_t offset = 0;
  for (int32_t i = 1; i <= parts; ++i) {
    const int before = host.ProgressPosition();
    AddProgress(host, 100 / host.NumberOfParts());
    const int after = host.ProgressPosition();
    host.ProcessPendingEvents();
    OpenFile part = OpenForCreating(PartFileName(source, i));
    if (splitSize > 0) {
      const int64_t expected = std::clamp<int64_t>(size - offset, 1, splitSize);
      offset += copier.Copy(from, offset, part, splitSize, kPartChunk, [&](int64_t copied) {
        host.PartProgress(before, after, copied, expected);
      });
    }
    part.CloseChecked();
  }
  CheckNothingLeftBehind(from, offset, parts, splitSize);
  from.CloseChecked();
  host.SetProgressPosition(100);
}

void MergeFiles(SplitMergeHost& host, const std::string& firstPart, const std::string& output) {
  host.SetProgressPosition(5);
  // Without a first part that can be read there is nothing to merge; creating the output
  // would only empty a file of that name.
  OpenFile part = OpenForReading(firstPart);
  CheckOutputOutsideRun(firstPart, output);
  OpenFile to = OpenForCreating(output);
  Copier copier;
  std::string current = firstPart;
  for (int64_t i = 1;; ++i) {
    const int before = host.ProgressPosition();
    // Where AddProgress will put it once the part is in.
    const int after = static_cast<int>(std::min<int64_t>(100, before + 10 * i));
    const int64_t expected = std::max<int64_t>(part.Size(), 1);
    copier.Copy(part, 0, to, -1, kPartChunk, [&](int64_t copied) {
      host.PartProgress(before, after, copied, expected);
    });
    part.CloseChecked();
    AddProgress(host, 10 * i);
    host.ProcessPendingEvents();
    current = NextPartFileName(current, i + 1);
    if (!IsExistingFile(current)) break;
    part = OpenForReading(current);
  }
  to.CloseChecked();
  host.SetProgressPosition(100);
}

}  // namespace quarvel
