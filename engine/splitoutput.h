// SPDX-License-Identifier: MIT
// What every split writes besides its parts, whether it cuts a file or a stream: the
// checksum file, and the marker that stands beside the parts while it writes them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/checksum.h"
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

// The longest name a split writes must fit the folder's file system, or the split would stop
// at the first part whose number makes it too long, with the parts before it written.
void CheckNamesFit(const RunNaming& naming, int64_t parts, const std::string& checksumFile,
                   const std::vector<std::string>& setNames);

}  // namespace quarvel
