// SPDX-License-Identifier: MIT
// Recovery data beside a run: the PAR 2.0 set that a split with --recovery writes over its
// parts, or one that another tool made, which a merge, a check and a repair use to rebuild
// the parts that went missing or were damaged on the way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/naming.h"

namespace quarvel {

// The most recovery slices --recovery asks for, as par2 makes them: a set has room for more
// (the field of 16 bits gives 65,535 constants), but not every client reads them.
constexpr int kMaxRecoveryParts = 32768;
// The largest share of the parts, in percent, that --recovery=P% asks for: any more slices
// than parts rebuild nothing more.
constexpr int kMaxRecoveryPercent = 100;
// The recovery slices that `percent` of `parts` comes to, rounded to the nearest as par2
// rounds its -r, and at least one.
constexpr int RecoverySlicesFor(int64_t parts, int percent) {
  const int64_t slices = (parts * percent + 50) / 100;
  return static_cast<int>(slices < 1 ? 1 : slices > kMaxRecoveryParts ? kMaxRecoveryParts : slices);
}

// What a recovery set says of the run it protects.
struct RecoveredRun {
  int64_t partSize = 0;                    // bytes of every part but the last, which may hold fewer
  int64_t fileSize = 0;                    // bytes of the whole file
  int64_t parts = 0;                       // parts of the run
  int64_t PartSizeOf(int64_t part) const;  // the bytes part (from 1) holds
};

struct Par2Run;

// The state of a run that has a recovery set, as a merge, a check or a repair finds it.
struct RecoveryCheck {
  RecoveredRun run;
  RunNaming naming;                      // the parts' names
  uid_t owner = 0;                       // whose parts and set these are
  std::vector<int64_t> damaged;          // parts (from 1) missing, cut or changed
  std::vector<std::string> damageNames;  // the same, with why: for the user
  std::shared_ptr<const Par2Run> par2;   // what the set found
};

}  // namespace quarvel
