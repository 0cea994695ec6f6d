// SPDX-License-Identifier: MIT
#include "engine/par2packets.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "engine/checksum.h"
#include "engine/gf16.h"

namespace quarvel::par2 {

// Builds the bytes of PAR 2.0 packets and the values that go into them. A packet's body is padded
// first, then hashed together with its set and type, and the header made from that hash goes in
// front. The file IDs, the order of files and the slice constants come from here too. Apart from
// one table of logarithms, built on first use, nothing is kept between calls.
const char kMainType[16] = {'P', 'A', 'R', ' ', '2',  '.',  '0',  '\0',
                            'M', 'a', 'i', 'n', '\0', '\0', '\0', '\0'};
const char kFileDescriptionType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                       'F', 'i', 'l', 'e', 'D', 'e', 's', 'c'};
const char kSliceChecksumType[16] = {'P', 'A', 'R', ' ', '2',  '.',  '0',  '\0',
                                     'I', 'F', 'S', 'C', '\0', '\0', '\0', '\0'};
const char kRecoverySliceType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                                     'R', 'e', 'c', 'v', 'S', 'l', 'i', 'c'};
const char kCreatorType[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0',
                               'C', 'r', 'e', 'a', 't', 'o', 'r', '\0'};

namespace {
constexpr char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
}  // namespace

Md5 Md5Of(const void* data, size_t size) {
  Hasher hasher(DigestKind::Md5);
  hasher.Update(data, size);
  return Md5Part(hasher.Final());
}

Md5 Md5Part(const Digest& digest) {
  Md5 md5;
  std::copy_n(digest.begin(), md5.size(), md5.begin());
  return md5;
}

// Digest bytes 12 34 56 78 give 0x12345678, which PutU32 then writes the other way round, as 78 56
// 34 12.
uint32_t CrcValue(const Digest& digest) {
  return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
         digest[3];
}

void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void PutU64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The length field counts the header as well as the body. The fields must add up to kHeaderSize: 8
// + 8 + 16 + 16 + 16 = 64.
std::string Header(const Md5& set, const char (&type)[16], uint64_t bodySize, const Md5& hash) {
  std::string header(kMagic, sizeof kMagic);
  PutU64(header, kHeaderSize + bodySize);
  Put(header, hash);
  Put(header, set);
  header.append(type, sizeof type);
  return header;
}

std::string Packet(const Md5& set, const char (&type)[16], std::string body) {
  // Padding comes before hashing, so that both the hash and the length take in the zeros: a body
  // of 57 bytes counts as 60.
  body.resize((body.size() + 3) / 4 * 4, '\0');
  std::string hashed;
  Put(hashed, set);
  hashed.append(type, sizeof type);
  hashed += body;
  return Header(set, type, body.size(), Md5Of(hashed)) + body;
}

bool IdBefore(const Md5& a, const Md5& b) {
  return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

Md5 FileId(const Md5& first16k, uint64_t length, const std::string& name) {
  std::string described;
  Put(described, first16k);
  PutU64(described, length);
  described += name;
  return Md5Of(described);
}

uint16_t InputSliceConstant(size_t index) {
  // The logarithms whose powers of 2 run through the whole group: those prime to 65535.
  static const std::vector<uint32_t> logarithms = [] {
    std::vector<uint32_t> found;
    found.reserve(kMostInputSlices);
    // This finds 1, 2, 4, 7, 8, 11 and so on, so index 3 gives 2 to the power of 7, which is 128.
    for (uint32_t n = 1; n < gf16::kOrder; ++n) {
      if (std::gcd(n, gf16::kOrder) == 1) found.push_back(n);
    }
    return found;
  }();
  // An index past the table throws std::out_of_range here.
  return gf16::Exp(logarithms.at(index));
}

}  // namespace quarvel::par2
