// SPDX-License-Identifier: MIT
// The packets of a PAR 2.0 recovery set, as the Parity Volume Set format lays them out: a
// 64-byte header (magic, length, the MD5 of the rest, the recovery set
// it belongs to, its type) and a body, all numbers little-endian, every packet a multiple of
// four bytes long.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/checksum.h"

namespace quarvel::par2 {

using Md5 = std::array<uint8_t, 16>;

constexpr size_t kHeaderSize = 64;

// The 16-byte packet types.
extern const char kMainType[16];
extern const char kFileDescriptionType[16];
extern const char kSliceChecksumType[16];
extern const char kRecoverySliceType[16];
extern const char kCreatorType[16];

Md5 Md5Of(const void* data, size_t size);
// A Hasher's MD5 digest as an MD5, and its CRC-32 digest (the most significant byte first,
// as SFV files write it) as the number a checksum packet holds.
Md5 Md5Part(const Digest& digest);
uint32_t CrcValue(const Digest& digest);
inline Md5 Md5Of(const std::string& bytes) { return Md5Of(bytes.data(), bytes.size()); }

// Little-endian fields, appended.
void PutU32(std::string& out, uint32_t value);
void PutU64(std::string& out, uint64_t value);
inline void Put(std::string& out, const Md5& id) {
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
}

// The whole packet of `type` in `set` around `body`, padded with zeros to a multiple of four.
std::string Packet(const Md5& set, const char (&type)[16], std::string body);
// The header of a packet whose body is `bodySize` bytes (a multiple of four) and whose MD5,
// over the set, the type and the body, is `hash`.
std::string Header(const Md5& set, const char (&type)[16], uint64_t bodySize, const Md5& hash);

// How PAR 2.0 orders files in a set: by their IDs read as 128-bit numbers, least
// significant byte first.
bool IdBefore(const Md5& a, const Md5& b);

// The file ID: the MD5 of the first 16 KiB's MD5, the length and the name.
Md5 FileId(const Md5& first16k, uint64_t length, const std::string& name);

// The constant of the input slice at `index` (from 0) across the whole set: 2 to the power
// of the index-th number, from 1, that shares no factor with 65535. There are 32,768.
constexpr size_t kMostInputSlices = 32768;
uint16_t InputSliceConstant(size_t index);

}  // namespace quarvel::par2
