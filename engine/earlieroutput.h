// SPDX-License-Identifier: MIT
// What a split finds at the names around the run it is to write: an earlier split's output
// of the same file, which it may replace or remove, or anything else, which it must leave
// alone, and refuse to split beside where a merge of the new run would read or join it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/naming.h"
#include "engine/splitmerge.h"

namespace quarvel {

// What the marker of an unfinished split says; its second line, once known, is the cause.
inline constexpr char kUnfinishedText[] =
    "Quarvel did not finish the split that wrote these parts: they are not the whole file.\n";

// The earlier split's files that the new run leaves in place and would be joined to, read
// or checked against it: to be removed once the new run is written.
struct EarlierOutput {
  std::vector<std::string> leftOver;
};

// Looks at every name beside the run that a merge reads (parts above the last, the checksum
// files, the recovery parts, the marker) before anything is written. An earlier split's own
// file is one of the user's own regular files that its own checksum file or recovery parts
// name (a part), or whose content shows it (a checksum file that lists only this run's parts
// and file, a recovery part of this naming, the marker's text). Fails, naming it, where
// anything else is in the way.
EarlierOutput LookAtEarlierOutput(const std::string& source, const RunNaming& naming, int64_t parts,
                                  ChecksumFile checksum, int64_t recoveryParts,
                                  const struct stat& sourceFile);

void RemoveEarlierOutput(const EarlierOutput& earlier);

// The files at the names a split is about to write (an earlier run's parts and recovery
// parts), moved aside under hidden names in their folder while the new run is written: a
// split that is stopped or fails puts them back, so the earlier run is as whole as it was;
// one that finishes removes them. Only the user's own files are moved, and none that another
// program holds: anything else is refused or written over in place when it is created.
class EarlierFilesAside {
 public:
  explicit EarlierFilesAside(const std::vector<std::string>& names);
  EarlierFilesAside(const EarlierFilesAside&) = delete;
  EarlierFilesAside& operator=(const EarlierFilesAside&) = delete;
  bool empty() const { return moved_.empty(); }
  // Once the new files under those names are gone. Never fails: what cannot be put back
  // stays where it is.
  void PutBack() noexcept;
  void Remove() noexcept;

 private:
  struct Moved {
    std::string name, aside;
  };
  std::vector<Moved> moved_;
};

// The user's own regular file, not a link, not another user's in a shared folder: what a
// split may take for its own.
bool IsOwnRegularFile(const std::string& path, const struct stat& entry);

}  // namespace quarvel
