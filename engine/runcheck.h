// SPDX-License-Identifier: MIT
// A check of a run without joining it, as `7z t`, `par2 verify` and `cksfv -f` check
// theirs: every part read and held against what the run carries.
#pragma once

#include <functional>
#include <string>

#include "engine/splitmerge.h"

namespace quarvel {

// Reads every part of the run of firstPart and checks it against its recovery parts, where
// it has any, or else its checksum file (any form a merge reads); an unfinished split's
// marker beside it says enough. Writes nothing. Tells a line for each part missing, cut
// short, too long or changed, and a last line for the run. True only when every part's
// bytes were checked against a checksum or recovery data, and all hold.
bool CheckRun(SplitMergeHost& host, const std::string& firstPart,
              const std::function<void(const std::string&)>& told);

}  // namespace quarvel
