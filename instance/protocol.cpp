// SPDX-License-Identifier: MIT
#include "instance/protocol.h"

#include <stdexcept>

namespace quarvel {
namespace {

// A copy that speaks another version of the frame refuses it as no request.
constexpr std::string_view kMagic = "QRV2";
constexpr uint8_t kChecksum = 1;
constexpr uint8_t kAsk = 2;
// A request names files; nothing sent by a copy of ours comes near these.
constexpr uint32_t kMaxFiles = 100000;
constexpr uint32_t kMaxPathBytes = 4096;

void PutNumber(std::string& out, uint32_t n) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xff);
}

// Reads a number at `at`, moving past it; nothing when the bytes end first.
std::optional<uint32_t> GetNumber(std::string_view bytes, size_t& at) {
  if (bytes.size() - at < 4) return std::nullopt;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  at += 4;
  return n;
}

}  // namespace

std::string EncodeRequest(const Request& request) {
  std::string out(kMagic);
  out += static_cast<char>(request.operation);
  out += static_cast<char>((request.checksum ? kChecksum : 0) | (request.ask ? kAsk : 0));
  PutNumber(out, static_cast<uint32_t>(request.files.size()));
  for (const std::string& file : request.files) {
    PutNumber(out, static_cast<uint32_t>(file.size()));
    out += file;
  }
  return out;
}

std::optional<std::pair<Request, size_t>> DecodeRequest(std::string_view bytes) {
  const size_t known = std::min(bytes.size(), kMagic.size());
  if (bytes.substr(0, known) != kMagic.substr(0, known)) throw std::invalid_argument("no request");
  if (bytes.size() <= kMagic.size()) return std::nullopt;
  size_t at = kMagic.size();
  const auto operation = static_cast<uint8_t>(bytes[at++]);
  if (operation > static_cast<uint8_t>(RequestedOperation::Merge)) {
    throw std::invalid_argument("unknown operation");
  }
  if (at == bytes.size()) return std::nullopt;
  const auto options = static_cast<uint8_t>(bytes[at++]);
  if ((options & ~(kChecksum | kAsk)) != 0) throw std::invalid_argument("unknown option");
  Request request{static_cast<RequestedOperation>(operation),
                  {},
                  (options & kChecksum) != 0,
                  (options & kAsk) != 0};
  const auto count = GetNumber(bytes, at);
  if (!count) return std::nullopt;
  if (*count > kMaxFiles) throw std::invalid_argument("too many files");
  for (uint32_t i = 0; i < *count; ++i) {
    const auto length = GetNumber(bytes, at);
    if (!length) return std::nullopt;
    if (*length > kMaxPathBytes) throw std::invalid_argument("path too long");
    if (bytes.size() - at < *length) return std::nullopt;
    request.files.emplace_back(bytes.substr(at, *length));
    at += *length;
  }
  return std::make_pair(std::move(request), at);
}

}  // namespace quarvel
