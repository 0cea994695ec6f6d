// SPDX-License-Identifier: MIT
// A PAR 2.0 recovery set beside a run of parts, whoever made it (Quarvel, par2, MultiPar, a
// Usenet post's): found by the run's name, matched to the parts by their names, and used as
// a merge, a check and a repair use recovery parts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/par2read.h"
#include "engine/par2repair.h"
#include "engine/recovery.h"

namespace quarvel {

// The set a run's check found, and where each part of the run is among its files.
struct Par2Run {
  par2::RecoverySet set;
  par2::SetCheck check;
  std::vector<size_t> fileOfPart;  // for part k (from 1), at k - 1
};

// The set files of the run of `naming`: STEM.par2 and STEM.*.par2 (as par2 names its
// volumes), those of `owner`'s that are regular files; the others are told in `notices`.
std::vector<std::string> Par2FilesOf(const RunNaming& naming, uid_t owner,
                                     std::vector<std::string>& notices);

// The check of the run against the one complete set beside it that describes its first
// part: each part's slices by their checksums. Nothing where there is none. Fails where two
// sets describe the parts differently, and (naming the parts) where more is damaged than the
// set can rebuild.
std::optional<RecoveryCheck> CheckWithPar2(const RunNaming& naming, uid_t owner,
                                           std::vector<std::string>& notices,
                                           const par2::ReadProgress& progress = {});
// The same over `files`, the run's Par2FilesOf as found already.
std::optional<RecoveryCheck> CheckWithPar2(const RunNaming& naming, uid_t owner,
                                           const std::vector<std::string>& files,
                                           std::vector<std::string>& notices,
                                           const par2::ReadProgress& progress = {});

// Writes each of `parts` whole into `into` at `offsets` (one file and offset each, a file's
// position left as it was), all in one pass. Fails naming the first of them where the set
// cannot give them as they were.
void RebuildFromPar2(const RecoveryCheck& check, const std::vector<int64_t>& parts,
                     const std::vector<const OpenFile*>& into, const std::vector<int64_t>& offsets,
                     const par2::ReadProgress& progress = {});

}  // namespace quarvel
