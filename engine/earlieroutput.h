// SPDX-License-Identifier: MIT
// What a split finds at the names around the run it is to write: an earlier split's output
// of the same file, which it may replace or remove, or anything else, which it must leave
// alone, and refuse to split beside where a merge of the new run would read or join it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/naming.h"
#include "engine/splitmerge.h"

namespace quarvel {

// What the marker of an unfinished split says; its second line, once known, is the cause.
inline constexpr char kUnfinishedText[] =
    "Quarvel did not finish the split that wrote these parts: they are not the whole file.\n";

// The earlier split's files beside the new run that it does not write over in place (its
// parts above the new last one, its checksum files, recovery parts and marker): moved aside
// while the new run is written, and gone once it is done.
struct EarlierOutput {
  std::vector<std::string> leftOver;
};

// Looks at every name beside the run that a merge reads (parts above the last, the checksum
// files, the PAR2 sets, the marker) before anything is written, and at `setNames`, the
// recovery set the split is to write. An earlier split's own file is one of the user's own
// regular files that its own checksum file or recovery set names (a part), or whose content
// shows it (a checksum file that lists only this run's parts and file, a set that Quarvel made
// over this run, the marker's text). Fails, naming it, where anything else is in the way.
EarlierOutput LookAtEarlierOutput(const std::string& source, const RunNaming& naming, int64_t parts,
                                  ChecksumFile checksum, const std::vector<std::string>& setNames,
                                  const struct stat& sourceFile);

// The files at names a split is about to write or remove, moved aside under hidden names in
// their folder while the new run is written: a split that is stopped or fails puts them back,
// so the earlier run is as whole as it was; one that finishes removes them.
class EarlierFilesAside {
 public:
  EarlierFilesAside() = default;
  EarlierFilesAside(const EarlierFilesAside&) = delete;
  EarlierFilesAside& operator=(const EarlierFilesAside&) = delete;
  // Only the user's own files are moved. Names the split writes (not `required`) are moved
  // unless another program holds them, and are otherwise refused or written over in place
  // when they are created; a `required` one that cannot be moved fails, with everything
  // put back.
  void Move(const std::vector<std::string>& names, bool required);
  bool empty() const { return moved_.empty(); }
  // Whether the file at `name` was moved aside.
  bool Holds(const std::string& name) const { return held_.count(name) > 0; }
  // Once the new files under those names are gone. Never fails: what cannot be put back
  // stays where it is.
  void PutBack() noexcept;
  void Remove() noexcept;

 private:
  struct Moved {
    std::string name, aside;
  };
  std::vector<Moved> moved_;
  std::set<std::string> held_;
};

// The user's own regular file, not a link, not another user's in a shared folder: what a
// split may take for its own.
bool IsOwnRegularFile(const std::string& path, const struct stat& entry);

// The numbers above `count` of the parts of `naming` in their folder that a merge or cat
// would join or stop at (anything but a folder or a dangling link), in order. A folder that
// cannot be listed hides them, as it hides the parts themselves.
std::vector<int64_t> PartsAbove(const RunNaming& naming, int64_t count);
// The lowest of them, by name.
std::optional<std::string> PartBeyond(const RunNaming& naming, int64_t count);
// The numbers from 1 to `count` of the parts of `naming` that have an entry in their folder,
// of whatever kind, found in one listing of it rather than a look at every name; nothing
// where the folder cannot be listed, whose names must then be looked at one by one.
std::optional<std::vector<int64_t>> PartsPresent(const RunNaming& naming, int64_t count);

// The user's own files that a split of this run moved aside (EarlierFilesAside), by name.
std::vector<std::string> HiddenEarlierFiles(const RunNaming& naming);

// Both names an unfinished split's marker may have (see UnfinishedSplitMarker).
std::vector<std::string> UnfinishedSplitMarkers(const std::string& stem);
// Whether the file begins with a marker's text.
bool HoldsMarkerText(const std::string& path);

}  // namespace quarvel
