// SPDX-License-Identifier: MIT
// Recovery parts: written beside a run by a split, they let a merge rebuild parts that went
// missing or were damaged on the way. A Reed-Solomon erasure code over GF(2^8) (Intel's
// ISA-L, opened only where recovery parts are written or read) makes any N parts of a group
// of at most 255 - N data parts rebuildable from the others and N recovery parts. The format
// is described in docs/recovery-format.md.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/par2repair.h"

namespace quarvel {

// The most recovery parts a group may have: a group holds at least one data part.
constexpr int kMaxRecoveryParts = 254;
// The most parts a run with recovery parts may have: what a merge holds for each part stays
// small.
constexpr int64_t kMostRecoveredParts = int64_t{1} << 22;

// The name of the n-th recovery part of a run (STEM.rec1, STEM.rec2, ...): no run of parts
// is named like it. With several groups the numbers go on from group to group.
std::string RecoveryPartName(const std::string& stem, int64_t n);

// How a run of parts falls into groups, each with its own recovery parts: consecutive parts,
// as few groups as the code allows and as even as they can be.
struct RecoveryGroups {
  RecoveryGroups(int64_t parts, int perGroup);
  int64_t parts;  // data parts of the run
  int perGroup;   // recovery parts of each group (N)
  int64_t count;  // groups
  int64_t size;   // data parts of every group but perhaps the last
  int64_t GroupOf(int64_t part) const { return (part - 1) / size; }  // part: 1-based
  int64_t FirstOf(int64_t group) const { return group * size + 1; }
  int64_t PartsOf(int64_t group) const;
};

// What a recovery part says of itself and of the run it protects.
struct RecoveryHeader {
  int64_t partSize = 0;   // bytes of every part but the last, and of each recovery shard
  int64_t fileSize = 0;   // bytes of the whole file
  int64_t parts = 0;      // data parts of the run
  int perGroup = 0;       // recovery parts of each group
  int index = 0;          // this one's row among its group's recovery parts, 1 .. perGroup
  int64_t group = 0;      // its group, from 0
  int64_t groups = 0;     // groups of the run
  int64_t firstPart = 0;  // the group's first data part, 1-based
  std::array<unsigned char, 16> run{};  // the same in every recovery part of one split
  std::string separator;                // how the parts are named: "._" or "."
  size_t width = 1;                     // and with how many digits at the least
  std::vector<uint32_t> crcs;           // CRC-32C of each data part of the group, as long as it is

  // The bytes before the shard, ending in their own CRC-32C.
  std::string Encode() const;
  // The header at the start of `bytes`, or nothing where it is none of ours, of another
  // version, or damaged. `size` is the whole file's, to check the shard's length against.
  static std::optional<RecoveryHeader> Decode(const std::string& bytes, int64_t size);
  size_t EncodedSize() const;
  int64_t PartSizeOf(int64_t part) const;  // the bytes part (1-based) holds in the whole run
  RunNaming Naming(const std::string& stem) const { return {stem, separator, width}; }
};

// The recovery parts of a run being split. A split with them writes a group's parts side by
// side, stripe by stripe (each part receives its bytes in order); each stripe is read back
// from the page cache on a thread of its own, while the next one is copied, into the
// parts' CRCs and the group's recovery shards, all of a stripe at once.
class RecoveryWriter {
 public:
  // `shardSize`: the run's first part's bytes, the longest any part holds.
  RecoveryWriter(const RunNaming& naming, int perGroup, int64_t parts, int64_t shardSize,
                 int64_t fileSize, mode_t mode, int umask);
  ~RecoveryWriter();
  RecoveryWriter(const RecoveryWriter&) = delete;
  RecoveryWriter& operator=(const RecoveryWriter&) = delete;
  // The group's parts, created and empty, in order.
  void BeginGroup(int64_t group, const std::vector<const OpenFile*>& parts);
  // Every part of the group holds its bytes up to `offset` (less where the part ends).
  void StripesUpTo(int64_t offset);
  // Waits until the group's stripes are all in, then puts its recovery parts in place.
  void EndGroup();
  // The recovery parts put in place so far.
  const std::vector<std::string>& Written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A recovery part found beside a run.
struct RecoveryPart {
  std::string path;
  RecoveryHeader header;
};

// Every recovery part name of `stem` in its folder (STEM.rec1 …, whatever each holds), in
// the order of their numbers.
std::vector<std::string> RecoveryPartNames(const std::string& stem);
// The header a recovery part begins with: nothing where it holds none of ours. Fails where
// it cannot be read.
std::optional<RecoveryHeader> ReadRecoveryHeader(const std::string& path);

// The state of a run that has recovery parts, as a merge or a repair finds it.
struct Par2Run;

struct RecoveryCheck {
  RecoveryHeader run;                    // what the recovery parts used say of the run
  RunNaming naming;                      // the parts' names
  std::vector<RecoveryPart> used;        // of the run's own split
  uid_t owner = 0;                       // whose parts and recovery parts these are
  std::vector<int64_t> damaged;          // parts (1-based) missing, cut or changed
  std::vector<std::string> damageNames;  // the same, with why: for the user
  // Where a PAR 2.0 set stands in for recovery parts: what it found.
  std::shared_ptr<const Par2Run> par2;
};

// Looks for recovery parts of the run of `naming` (by the first part's name), and when
// there are any, checks every part of the run against them: its size and CRC-32C. Nothing
// when there are none that can be used (their notices then go to `notices`). A part that
// is not a regular file of `owner`'s counts as missing. Fails, naming the parts, where a
// group has more damaged parts than recovery parts to rebuild them with.
std::optional<RecoveryCheck> CheckWithRecovery(const RunNaming& naming, uid_t owner,
                                               std::vector<std::string>& notices,
                                               const par2::ReadProgress& progress = {});

// Rebuilds `parts` (damaged parts of the check) into `into` (one file each, in that order,
// written at its position), from the other parts and the recovery parts; each is checked
// against its CRC-32C.
void RebuildParts(const RecoveryCheck& check, const std::vector<int64_t>& parts,
                  const std::vector<const OpenFile*>& into,
                  const par2::ReadProgress& progress = {});

}  // namespace quarvel
