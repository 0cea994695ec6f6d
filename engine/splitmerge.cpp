#include "splitmerge.h"

#include <sys/stat.h>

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creating the output empties it, so it must not be one of the parts it is to be made of.
void CheckOutputOutsideRun(const std::string& firstPart, const std::string& output) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return;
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
  CheckPartsHoldSource(source, from.Size(), parts, splitSize);
  Copier copier;
  int64_t offset = 0;
  for (int32_t i = 1; i <= parts; ++i) {
    AddProgress(host, 100 / host.NumberOfParts());
    host.ProcessPendingEvents();
    OpenFile part = OpenForCreating(PartFileName(source, i));
    if (splitSize > 0) offset += copier.Copy(from, offset, part, splitSize);
    part.CloseChecked();
  }
  from.CloseChecked();
  host.SetProgressPosition(100);
}

void MergeFiles(SplitMergeHost& host, const std::string& firstPart, const std::string& output) {
  host.SetProgressPosition(5);
  // Without its first part there is nothing to merge; creating the output would only
  // empty a file of that name.
  if (!IsExistingFile(firstPart)) throw UnableToOpen(firstPart);
  CheckOutputOutsideRun(firstPart, output);
  OpenFile to = OpenForCreating(output);
  Copier copier;
  std::string current = firstPart;
  for (int64_t i = 1; IsExistingFile(current); ++i) {
    OpenFile part = OpenForReading(current);
    copier.Copy(part, 0, to, -1);
    part.CloseChecked();
    AddProgress(host, 10 * i);
    host.ProcessPendingEvents();
    current = NextPartFileName(current, i + 1);
  }
  to.CloseChecked();
  host.SetProgressPosition(100);
}

}  // namespace quarvel
