// SPDX-License-Identifier: MIT
// What every split writes besides its parts, whether it cuts a file or a stream: the
// checksum file, and the marker that stands beside the parts while it writes them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/checksum.h"
#include "engine/earlieroutput.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/splitmerge.h"

namespace quarvel {

// The checksum file of the run, of the digests of its parts (and, for NAME.sha256, of the
// whole file), put in place at once.
void WriteChecksumFile(const RunNaming& naming, ChecksumFile kind, const std::vector<Digest>& parts,
                       const std::optional<Digest>& whole, mode_t mode, int umask);

// The marker, still open: held, its lock tells a later split of the file that this one runs.
OpenFile WriteUnfinishedMarker(const std::string& stem, const std::string& cause, mode_t mode,
                               int umask);

// The recovery set made from the run's `count` parts once they are written, each part one
// input slice, the host asked between its pieces whether to stop (with `stopped`). Gives
// the set's files, each told to `created` as well.
std::vector<std::string> WriteSetOfParts(SplitMergeHost& host, const Stopped& stopped,
                                         const RunNaming& naming, int64_t count, int recovery,
                                         mode_t mode, int umask,
                                         const std::function<void(const std::string&)>& created);

// How a split ends once its parts are there: the earlier run's files that were moved aside go,
// and so does the marker, which the split holds until then.
void EndSplit(const std::string& stem, EarlierFilesAside& aside, OpenFile& markerHeld);

// What a split that failed leaves, where its parts stay for the user to look at: no recovery
// set (which would vouch for parts that are not the file to a PAR2 client that knows nothing
// of the marker), and the marker, written again with the cause. Never fails.
void LeaveUnfinished(const std::string& stem, const std::exception& failure,
                     const std::vector<std::string>& setWritten, OpenFile& markerHeld, mode_t mode,
                     int umask) noexcept;

// The longest name a split writes must fit the folder's file system, or the split would stop
// at the first part whose number makes it too long, with the parts before it written.
void CheckNamesFit(const RunNaming& naming, int64_t parts, const std::string& checksumFile,
                   const std::vector<std::string>& setNames);

}  // namespace quarvel
