// SPDX-License-Identifier: MIT
// Reading PAR 2.0 recovery sets from the files that carry them, whoever made them: every
// packet whose MD5 holds is taken, whatever is damaged around it, and the packets are put
// together by the recovery set they name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/par2packets.h"

namespace quarvel::par2 {

struct SliceChecksum {
  Md5 md5{};
  uint32_t crc = 0;
};

struct FileDescription {
  Md5 id{}, whole{}, first16k{};
  uint64_t length = 0;
  std::string name;                   // as the set names it, relative to its folder
  std::vector<SliceChecksum> slices;  // empty until its checksum packet is read
};

// Where a recovery slice's data lies. Its packet's MD5 is checked only when it is used:
// the volumes are as large as the parts.
struct RecoverySliceData {
  std::string path;
  int64_t offset = 0;  // of the data, past the exponent
  Md5 packetHash{};
  uint64_t packetLength = 0;
};

struct RecoverySet {
  Md5 id{};
  uint64_t sliceSize = 0;
  std::vector<Md5> files;  // the recovery set's files, in the set's order
  std::map<Md5, FileDescription> descriptions;
  std::map<uint32_t, RecoverySliceData> recovery;  // by exponent
  std::vector<std::string> read;                   // the files its packets came from
  std::string creator;                             // what its creator packet says, if any
  // Two files whose packets give one file or one recovery slice of the set differently: two
  // versions of the set under one ID (which names only each file's first 16 KiB), which
  // cannot be told apart.
  std::vector<std::string> conflicting;

  // A main packet, and a description with its slice checksums for each of its files.
  bool Complete() const;
  // The input slices of a file, and of all of them before it in the set's order.
  uint64_t SlicesOf(uint64_t length) const {
    return length / sliceSize + (length % sliceSize != 0 ? 1 : 0);
  }
};

// The sets in `paths`, in the order first met. A file that cannot be read, or a packet that
// is cut short or fails its MD5, is passed over; `passedOver` gets each file that could not
// be read at all.
std::vector<RecoverySet> ReadRecoverySets(const std::vector<std::string>& paths,
                                          std::vector<std::string>* passedOver = nullptr);

// Whether the recovery slice's packet is whole: its data read, its MD5 checked.
bool RecoverySliceHolds(const RecoverySet& set, const RecoverySliceData& slice);

}  // namespace quarvel::par2
