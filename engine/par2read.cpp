// SPDX-License-Identifier: MIT
#include "engine/par2read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/checksum.h"
#include "engine/failure.h"
#include "engine/openfile.h"

namespace quarvel::par2 {
namespace {

// Gathers recovery sets from the packets found in files, and checks recovery slices against the
// disk. ReadPackets steps through a file by the packets' lengths, or searches for the next magic
// where no valid packet starts, and hands each body whose hash matches to the function for its
// type. One collector serves all the paths, so a set's packets may be spread over several files
// and come in any order. A recovery slice is only noted by its place and hash; its data is not
// hashed until RecoverySliceHolds reads it.
constexpr char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
// Larger than any packet but a recovery slice's: a main or checksum packet of 32,768 slices.
constexpr uint64_t kLongestPacket = uint64_t{16} << 20;
constexpr size_t kScanBlock = size_t{1} << 20;

uint64_t GetU64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

Md5 GetMd5(const uint8_t* p) {
  Md5 md5;
  std::copy_n(p, md5.size(), md5.begin());
  return md5;
}

bool SameType(const uint8_t* type, const char (&expected)[16]) {
  return std::memcmp(type, expected, sizeof expected) == 0;
}

class SetCollector {
 public:
  // Finds the set by its ID, or adds an empty one. The reference holds only until another set is
  // added, since the vector may then move its elements; ReadPackets asks anew for each packet.
  RecoverySet& Of(const Md5& id) {
    for (RecoverySet& set : sets_) {
      if (set.id == id) return set;
    }
    sets_.emplace_back();
    sets_.back().id = id;
    return sets_.back();
  }
  std::vector<RecoverySet>& sets() { return sets_; }

 private:
  std::vector<RecoverySet> sets_;
};

void TakeMain(RecoverySet& set, const std::string& body) {
  // A slice size other than 0 marks the main packet as taken, so later copies are passed over. A
  // set's ID is the MD5 of its main body, so a body with another hash does not belong to it.
  if (set.sliceSize != 0 || body.size() < 12 || Md5Of(body) != set.id) return;
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint64_t sliceSize = GetU64(p);
  const uint32_t count = GetU32(p + 8);
  // The count is widened before it is multiplied, as count * 16 could wrap in 32 bits. A count of
  // 3 needs 12 + 48 = 60 bytes; whatever follows the counted IDs is ignored.
  if (sliceSize == 0 || sliceSize % 4 != 0 || body.size() < 12 + uint64_t{count} * 16) return;
  set.sliceSize = sliceSize;
  for (uint32_t i = 0; i < count; ++i) set.files.push_back(GetMd5(p + 12 + 16 * i));
}

void Conflict(RecoverySet& set, const std::string& path) {
  // Only a set's first conflict is kept: the first file that gave the set a packet, and the one
  // whose packet disagrees.
  if (set.conflicting.empty()) set.conflicting = {set.read.empty() ? path : set.read.front(), path};
}

void TakeDescription(RecoverySet& set, const std::string& body, const std::string& path) {
  // The fixed fields before the name take 16 + 16 + 16 + 8 = 56 bytes.
  if (body.size() < 56) return;
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  FileDescription description;
  description.id = GetMd5(p);
  description.whole = GetMd5(p + 16);
  description.first16k = GetMd5(p + 32);
  description.length = GetU64(p + 48);
  description.name = body.substr(56);
  // The padding has to go before the ID is worked out, because the ID covers the name without it.
  // For a name of zeros alone, npos + 1 wraps to 0 and the whole name is erased.
  description.name.erase(description.name.find_last_not_of('\0') + 1);
  // A description that does not give its own ID describes nothing this set can trust.
  if (FileId(description.first16k, description.length, description.name) != description.id) {
    return;
  }
  auto [at, added] = set.descriptions.try_emplace(description.id, description);
  // An entry without a name was made by TakeChecksums and holds nothing but slices. They are moved
  // into the new description before it replaces the entry, or they would be lost.
  if (!added && at->second.name.empty()) {
    description.slices = std::move(at->second.slices);
    at->second = std::move(description);
  } else if (!added &&
             (at->second.whole != description.whole || at->second.name != description.name)) {
    Conflict(set, path);
  }
}

void TakeChecksums(RecoverySet& set, const std::string& body, const std::string& path) {
  // After the 16-byte file ID, each slice takes 20 bytes, an MD5 and a CRC-32: a body of 56 bytes
  // holds two.
  if (body.size() < 16 || (body.size() - 16) % 20 != 0) return;
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const Md5 id = GetMd5(p);
  std::vector<SliceChecksum> slices((body.size() - 16) / 20);
  for (size_t i = 0; i < slices.size(); ++i) {
    slices[i].md5 = GetMd5(p + 16 + 20 * i);
    slices[i].crc = GetU32(p + 32 + 20 * i);
  }
  // The checksums may come before the description they belong to.
  FileDescription& description = set.descriptions[id];
  // No slices here means that the entry is new or came from a description alone. Once filled, it
  // is only compared with later packets, never overwritten.
  if (description.slices.empty()) {
    description.slices = std::move(slices);
    return;
  }
  const auto same = [](const SliceChecksum& a, const SliceChecksum& b) {
    return a.md5 == b.md5 && a.crc == b.crc;
  };
  // Given both ends, std::equal also finds lists of different lengths unequal, so a differing
  // number of slices is a conflict too.
  if (!std::equal(description.slices.begin(), description.slices.end(), slices.begin(),
                  slices.end(), same)) {
    Conflict(set, path);
  }
}

void ReadPackets(const std::string& path, int fd, int64_t size, SetCollector& sets) {
  std::vector<uint8_t> header(kHeaderSize);
  std::vector<uint8_t> block(kScanBlock);
  const auto readFrom = [&](RecoverySet& set) {
    // However many packets a file gives the set, its path is listed once.
    if (std::find(set.read.begin(), set.read.end(), path) == set.read.end()) {
      set.read.push_back(path);
    }
  };
  for (int64_t at = 0; at + static_cast<int64_t>(kHeaderSize) <= size;) {
    const bool whole = ReadWhatCanBeRead(fd, header.data(), kHeaderSize, at) == kHeaderSize;
    const uint64_t length = whole ? GetU64(header.data() + 8) : 0;
    // The length must cover at least the header, or the walk could stand still on a length of 0.
    // It must also end within the file, which keeps the later casts to int64_t in range.
    const bool framed = whole && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0 &&
                        length >= kHeaderSize && length % 4 == 0 &&
                        length <= static_cast<uint64_t>(size - at);
    if (framed) {
      const Md5 hash = GetMd5(header.data() + 16);
      const Md5 set = GetMd5(header.data() + 32);
      const uint8_t* type = header.data() + 48;
      // A recovery slice may be very large, so only its exponent is read here. Its hash is stored
      // unchecked, and the data is noted as starting at 68: the 64-byte header and the 4-byte
      // exponent.
      if (SameType(type, kRecoverySliceType) && length >= kHeaderSize + 4) {
        uint8_t exponent[4];
        if (ReadWhatCanBeRead(fd, exponent, 4, at + 64) == 4) {
          RecoverySet& into = sets.Of(set);
          const auto [slice, added] = into.recovery.try_emplace(
              GetU32(exponent), RecoverySliceData{path, at + 68, hash, length});
          // The same exponent with the same hash is just another copy, and the first place found
          // is kept.
          if (!added && slice->second.packetHash != hash) Conflict(into, path);
          readFrom(into);
          at += static_cast<int64_t>(length);
          continue;
        }
      } else if (length <= kLongestPacket) {
        // The hash covers everything from the set ID at byte 32 on, so those bytes are read as one
        // string: 16 of set ID, 16 of type, then the body.
        std::string packet(length - 32, '\0');
        if (ReadWhatCanBeRead(fd, reinterpret_cast<uint8_t*>(packet.data()), packet.size(),
                              at + 32) == packet.size() &&
            Md5Of(packet) == hash) {
          RecoverySet& into = sets.Of(set);
          const std::string body = packet.substr(32);
          if (SameType(type, kMainType)) TakeMain(into, body);
          if (SameType(type, kFileDescriptionType)) TakeDescription(into, body, path);
          if (SameType(type, kSliceChecksumType)) TakeChecksums(into, body, path);
          if (SameType(type, kCreatorType) && into.creator.empty()) {
            into.creator = body.substr(0, body.find('\0'));
          }
          readFrom(into);
          at += static_cast<int64_t>(length);
          continue;
        }
      }
    }
    // No packet here: the next one is wherever its magic is found.
    const size_t got = ReadWhatCanBeRead(fd, block.data(), block.size(), at + 1);
    // The search starts one byte past the current position, so a magic that was just turned down
    // there is not found again.
    const auto* found = static_cast<const uint8_t*>(::memmem(block.data(), got, kMagic, 8));
    if (found) {
      at += 1 + (found - block.data());
    } else if (got < block.size()) {
      break;
    } else {
      // The last 7 bytes of the block may begin a magic that ends in the next one. The walk
      // therefore goes on from the first of them.
      at += 1 + static_cast<int64_t>(got) - 7;
    }
  }
}

}  // namespace

bool RecoverySet::Complete() const {
  if (sliceSize == 0 || files.empty()) return false;
  for (const Md5& file : files) {
    const auto found = descriptions.find(file);
    // An empty name means that only the checksums have come. Recovery slices are not looked at: a
    // set can be complete without any.
    if (found == descriptions.end() || found->second.name.empty() ||
        found->second.slices.size() != SlicesOf(found->second.length)) {
      return false;
    }
  }
  return true;
}

std::vector<RecoverySet> ReadRecoverySets(const std::vector<std::string>& paths,
                                          std::vector<std::string>* passedOver) {
  SetCollector sets;
  for (const std::string& path : paths) {
    try {
      OpenFile file = OpenForReading(path);
      ReadPackets(path, file.fd(), file.Size(), sets);
    } catch (const Failure&) {
      // A path that fails is noted if the caller gave a list, and the rest are still read.
      if (passedOver) passedOver->push_back(path);
    }
  }
  // sets() returns a reference, so without the move the whole vector would be copied.
  return std::move(sets.sets());
}

// Repeats the packet's hash in its order: set ID, type, exponent, data. The first two come from
// memory, the rest from the file, a block at a time. A short read or a Failure counts as a slice
// that does not hold.
bool RecoverySliceHolds(const RecoverySet& set, const RecoverySliceData& slice) {
  if (slice.packetLength != kHeaderSize + 4 + set.sliceSize) return false;
  try {
    OpenFile file = OpenForReading(slice.path);
    Hasher md5(DigestKind::Md5);
    md5.Update(set.id.data(), set.id.size());
    md5.Update(kRecoverySliceType, sizeof kRecoverySliceType);
    std::vector<uint8_t> block(kScanBlock);
    // The exponent, then the data.
    const int64_t end = slice.offset + static_cast<int64_t>(set.sliceSize);
    // The stored offset points at the data, so reading begins 4 bytes earlier to take in the
    // exponent.
    for (int64_t at = slice.offset - 4; at < end;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(end - at, kScanBlock));
      if (ReadWhatCanBeRead(file.fd(), block.data(), want, at) != want) return false;
      md5.Update(block.data(), want);
      at += static_cast<int64_t>(want);
    }
    const Digest digest = md5.Final();
    return std::equal(slice.packetHash.begin(), slice.packetHash.end(), digest.begin());
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace quarvel::par2
