// SPDX-License-Identifier: MIT
// What a merge and a repair find at a first part before they write anything: the run of parts
// as a split wrote it, the checksum file beside it, and the recovery set that checks it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/checksum.h"
#include "engine/par2repair.h"
#include "engine/recovery.h"
#include "engine/splitmerge.h"

namespace quarvel {

// The run that starts at a first part, as a merge will join it: every part in order, with
// the sizes they had when it was looked at.
struct Run {
  std::vector<std::string> parts;
  std::vector<int64_t> sizes;
  int64_t total = 0;
  mode_t mode = 0666;              // the first part's permission bits
  std::vector<struct stat> files;  // what each name led to when it was looked at
};

// What the checksum file beside a first part says of its run: the digest of each part it
// lists, and of the joined file. A part it lists that the run does not hold is missing.
struct ExpectedChecksums {
  std::string path;
  DigestKind kind = DigestKind::Sha256;
  std::vector<std::optional<Digest>> parts;
  std::optional<Digest> whole;
  std::string wholeName;
  bool AnyPart() const {
    for (const auto& part : parts) {
      if (part) return true;
    }
    return false;
  }
};
ExpectedChecksums ReadExpectedChecksums(const std::string& firstPart, const Run& run);

// The parts that follow by name for as long as they exist, checked as a run that a split
// writes: no part of the same name after a gap, and every part of the first part's size
// until one is shorter, after which only empty parts follow. What is not such a run (a lost
// download, a part cut short, the tail of an earlier split) is refused before anything is
// written.
Run ExamineRun(const std::string& firstPart, int64_t firstSize);

// Fails (PartBeforeFirst) where a run counted from 1 has a part numbered 0 beside it
// (NAME._00 beside NAME._01, NAME.000 beside NAME.001): GNU split -d counts from 0, and a
// merge from its second part would join the file without its first.
void CheckRunStartsHere(const std::string& firstPart);

// Creating the output empties it, so it must not be one of the parts it is to be made of.
void CheckOutputOutsideRun(const Run& run, const std::string& output);

// The run as the recovery parts describe it: every part of its split, whether it is there or
// was rebuilt.
Run RunOfRecovery(const RecoveryCheck& check);

// Tells each part rebuilt from the recovery parts.
void TellRebuilt(const RecoveryCheck& check, const std::function<void(const std::string&)>& told);

// The set files beside a first part, its owner's, looked for once (the folder may hold
// many thousands of parts) for what the merge's output may not be and for the check; none
// looked for where the first part is gone, whose owner is not known.
struct Par2FilesFound {
  bool looked = false;
  std::vector<std::string> files;
  std::vector<std::string> notices;  // the files passed over
};
Par2FilesFound Par2FilesBeside(const std::string& firstPart);

// The recovery parts beside a first part, checked against its run: nothing where there are
// none to use. Those passed over are put in `notices`, whatever comes of the rest. The run's
// owner is the first part's, or this user where it is gone. With `found`, the files are
// those looked for already.
std::optional<RecoveryCheck> CheckRecoveryOf(const std::string& firstPart,
                                             std::vector<std::string>& notices,
                                             const par2::ReadProgress& progress,
                                             const Par2FilesFound* found = nullptr);

// The same, with the notices told, whatever comes of it.
std::optional<RecoveryCheck> CheckRecoveryOf(const std::string& firstPart,
                                             const std::function<void(const std::string&)>& told,
                                             const par2::ReadProgress& progress,
                                             const Par2FilesFound* found = nullptr);

// What a long read before or beside the copy tells the host: the bytes read, and the
// chance to stop.
par2::ReadProgress ReadingProgress(SplitMergeHost& host, const Stopped& stopped);

}  // namespace quarvel
