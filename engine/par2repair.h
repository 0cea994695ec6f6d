// SPDX-License-Identifier: MIT
// Checking files against a PAR 2.0 recovery set and rebuilding the damaged ones: every slice
// of every file is checked by its MD5 and CRC-32, and all that are missing or changed are
// solved for at once, in one read of the slices that hold.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/openfile.h"
#include "engine/par2read.h"

namespace quarvel::par2 {

// A file of the set as it was found beside it.
struct FileFound {
  std::string path;
  const FileDescription* description = nullptr;
  bool present = false;    // a regular file of the owner's, which could be read
  bool exact = false;      // as long as the set says
  std::vector<bool> good;  // each slice's bytes hold
  struct stat seen {};     // as it was when it was opened to be checked
  bool Whole() const {
    return present && exact && std::find(good.begin(), good.end(), false) == good.end();
  }
};

struct SetCheck {
  const RecoverySet* set = nullptr;
  std::vector<FileFound> files;  // in the set's order
  size_t missingSlices = 0;
  size_t recoverySlices = 0;  // found, not yet read
  bool Repairable() const { return missingSlices <= recoverySlices; }
};

// Told the bytes read so far and in all, on the caller's thread; it may throw to stop the
// work, which then ends at the next block and throws it on.
using ReadProgress = std::function<void(uint64_t done, uint64_t total)>;

// Checks each file of the complete `set` in `folder`, a thread to a file: a file that is not
// a regular file of `owner`'s, or whose name would lead out of the folder, counts as missing.
SetCheck CheckFiles(const RecoverySet& set, const std::string& folder, uid_t owner,
                    const ReadProgress& progress = {});

// A file of the set to write whole, at `at` in `into`.
struct RebuildTarget {
  size_t file;  // index into SetCheck::files
  const OpenFile* into;
  int64_t at;
};

// Writes each target: its slices that hold copied, the rest solved from the others and the
// recovery slices, all in one read of them; every slice written is checked against its
// checksums. Returns false where the recovery slices at hand (whole ones only) cannot solve
// the slices missing, a file reads short, or a slice written does not hold: what was
// written is then no file of the set. Fails as a write of the target.
bool RebuildFiles(const SetCheck& check, const std::vector<RebuildTarget>& targets,
                  const ReadProgress& progress = {});

}  // namespace quarvel::par2
