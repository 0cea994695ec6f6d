// SPDX-License-Identifier: MIT
// A split of standard input and a merge onto standard output: a stream read or written once,
// in order, with the same checks as a split and a merge of files.
#pragma once

#include <cstdint>
#include <string>

#include "engine/splitmerge.h"

namespace quarvel {

// The name that stands for standard input or output on a command line, and in messages.
inline constexpr char kStandardStream[] = "-";

// Cuts what the descriptor `input` gives, to its end, into the parts of `stem` (STEM._1, …,
// or STEM.001, … where options.numbered) of splitSize bytes each, the last one shorter, and
// one empty part where it gives nothing. The stream is read once and never held: the parts'
// checksums are taken from the parts as they are written, and their recovery set is made
// from them once the last is complete. The unfinished-split marker stands beside the parts
// until then, so a split killed while it reads leaves a run that no merge joins. An earlier
// split's run under the same names is moved aside, and removed once the new one is done; a
// name in the way that is not its refuses the split before anything is read. Stopped by
// the host, the parts go, as those of a file do. options.partsStem and options.parts are
// not used. Gives the number of parts written.
int64_t SplitStream(SplitMergeHost& host, int input, const std::string& stem, int64_t splitSize,
                    SplitOptions options);

// Joins the run of firstPart onto the descriptor `output` (a pipe, a terminal, a file),
// checking each part before any of its bytes go out: the run as a merge checks it, each
// part against its line in the checksum file, and against the PAR 2.0 set beside the run,
// which also rebuilds the parts that are missing or damaged (into a file of no name, never
// over the user's parts). A failure once bytes went out says how many. Gives the number of
// parts rebuilt.
int64_t MergeToStream(SplitMergeHost& host, const std::string& firstPart, int output,
                      const MergeOptions& options = {});

}  // namespace quarvel
