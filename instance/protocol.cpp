// SPDX-License-Identifier: MIT
#include "instance/protocol.h"

#include <stdexcept>

#include "engine/recovery.h"

namespace quarvel {
namespace {

// A copy that speaks another version of the frame refuses it as no request.
constexpr std::string_view kMagic = "QRV8";
// One bit each in the request's options byte. kChecksum stands for Sha256 and kNoChecksum for
// None; with both clear the checksum is Sfv, and both set is refused on decoding.
constexpr uint8_t kChecksum = 1;
constexpr uint8_t kAsk = 2;
constexpr uint8_t kNumbered = 4;
constexpr uint8_t kNoChecksum = 8;
constexpr uint8_t kJoinScripts = 16;
// A request names files; nothing sent by a copy of ours comes near these.

void PutNumber(std::string& out, uint32_t n) {
  // Lowest byte first, whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xff);
}

void PutNumber64(std::string& out, int64_t n) {
  PutNumber(out, static_cast<uint32_t>(static_cast<uint64_t>(n)));
  // The low half goes first, as DecodeRequest reads it. 5368709120 is 0x140000000, so it is sent
  // as 0x40000000, then 1.
  PutNumber(out, static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32));
}

// The length goes ahead of the bytes, so a path needs no terminator or escaping.
void PutBytes(std::string& out, const std::string& bytes) {
  PutNumber(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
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

// Cuts a long list of files into consecutive groups, keeping their order. No files give no groups.
std::vector<std::vector<std::string>> InMessages(const std::vector<std::string>& files) {
  // Half the limits, so that the rest of a frame always fits.
  constexpr size_t kFiles = kMaxFiles / 2, kBytes = kMaxRequestBytes / 2;
  std::vector<std::vector<std::string>> messages;
  size_t bytes = 0;
  for (const std::string& file : files) {
    // The 4 is the length PutBytes writes before each path, so a 10-byte path counts as 14. A path
    // over the byte limit by itself still gets a group, alone in it.
    if (messages.empty() || messages.back().size() >= kFiles || bytes + file.size() + 4 > kBytes) {
      messages.emplace_back();
      bytes = 0;
    }
    messages.back().push_back(file);
    bytes += file.size() + 4;
  }
  return messages;
}

// The order of the fields here is the format: DecodeRequest reads them back in the same order, so
// the two must change together, and kMagic with them.
std::string EncodeRequest(const Request& request) {
  std::string out(kMagic);
  out += static_cast<char>(request.operation);
  out += static_cast<char>((request.checksum == ChecksumFile::Sha256 ? kChecksum : 0) |
                           (request.checksum == ChecksumFile::None ? kNoChecksum : 0) |
                           (request.ask ? kAsk : 0) | (request.numbered ? kNumbered : 0) |
                           (request.joinScripts ? kJoinScripts : 0));
  // Shifted by one so that -1, 0 and 1 travel as 0, 1 and 2.
  out += static_cast<char>(request.verbosity + 1);
  PutNumber64(out, request.splitSize);
  PutNumber64(out, request.parts);
  PutBytes(out, request.output);
  PutNumber(out, static_cast<uint32_t>(request.files.size()));
  for (const std::string& file : request.files) PutBytes(out, file);
  // A umask of -1 wraps to 0xffffffff, which the decoder turns back into -1.
  PutNumber(out, static_cast<uint32_t>(request.umask));
  PutNumber(out, static_cast<uint32_t>(request.recovery));
  PutNumber(out, static_cast<uint32_t>(request.recoveryPercent));
  return out;
}

// Reads a request from the start of what has arrived so far. Nothing returned means the bytes end
// too early and the call is to be repeated from the start with more; an exception means that no
// further bytes could make them a request. On success the second value is how many bytes the
// request took.
std::optional<std::pair<Request, size_t>> DecodeRequest(std::string_view bytes) {
  // Compares only as much of the magic as is there: "QR" waits for more, while "QX" is refused at
  // once.
  const size_t known = std::min(bytes.size(), kMagic.size());
  if (bytes.substr(0, known) != kMagic.substr(0, known)) throw std::invalid_argument("no request");
  if (bytes.size() <= kMagic.size()) return std::nullopt;
  size_t at = kMagic.size();
  const auto operation = static_cast<uint8_t>(bytes[at++]);
  // Check is the highest value of the enum; an operation added after it must be let through here
  // too.
  if (operation > static_cast<uint8_t>(RequestedOperation::Check)) {
    throw std::invalid_argument("unknown operation");
  }
  if (at == bytes.size()) return std::nullopt;
  const auto options = static_cast<uint8_t>(bytes[at++]);
  if ((options & ~(kChecksum | kAsk | kNumbered | kNoChecksum | kJoinScripts)) != 0 ||
      (options & (kChecksum | kNoChecksum)) == (kChecksum | kNoChecksum)) {
    throw std::invalid_argument("unknown option");
  }
  Request request;
  request.operation = static_cast<RequestedOperation>(operation);
  request.checksum = (options & kChecksum) != 0     ? ChecksumFile::Sha256
                     : (options & kNoChecksum) != 0 ? ChecksumFile::None
                                                    : ChecksumFile::Sfv;
  request.ask = (options & kAsk) != 0;
  request.numbered = (options & kNumbered) != 0;
  request.joinScripts = (options & kJoinScripts) != 0;
  if (at == bytes.size()) return std::nullopt;
  const int verbosity = static_cast<uint8_t>(bytes[at++]) - 1;
  if (verbosity < -1 || verbosity > 1) throw std::invalid_argument("unknown verbosity");
  request.verbosity = verbosity;
  // Each declarator is finished before the next begins, so the low half is read first. Once one
  // runs short, those after it do too, and a single test covers all four.
  const auto splitLow = GetNumber(bytes, at), splitHigh = GetNumber(bytes, at);
  const auto partsLow = GetNumber(bytes, at), partsHigh = GetNumber(bytes, at);
  if (!splitLow || !splitHigh || !partsLow || !partsHigh) return std::nullopt;
  // Widened before the shift, since shifting 32 bits by 32 is undefined.
  request.splitSize = static_cast<int64_t>(uint64_t{*splitHigh} << 32 | *splitLow);
  request.parts = static_cast<int64_t>(uint64_t{*partsHigh} << 32 | *partsLow);
  if (request.splitSize < 0 || request.parts < 0) throw std::invalid_argument("negative size");
  if (request.parts > kMostPartsAsked) throw std::invalid_argument("too many parts");
  // A path of the file system's bytes, at most kMaxPathBytes of them.
  const auto path = [&](std::string& into) -> bool {
    const auto length = GetNumber(bytes, at);
    if (!length) return false;
    // Tested before waiting for the bytes, so that an oversized length is refused at once and not
    // waited for.
    if (*length > kMaxPathBytes) throw std::invalid_argument("path too long");
    if (bytes.size() - at < *length) return false;
    into.assign(bytes.substr(at, *length));
    at += *length;
    return true;
  };
  if (!path(request.output)) return std::nullopt;
  const auto count = GetNumber(bytes, at);
  if (!count) return std::nullopt;
  if (*count > kMaxFiles) throw std::invalid_argument("too many files");
  for (uint32_t i = 0; i < *count; ++i) {
    std::string file;
    if (!path(file)) return std::nullopt;
    request.files.push_back(std::move(file));
  }
  const auto umask = GetNumber(bytes, at);
  if (!umask) return std::nullopt;
  if (*umask != 0xffffffffu && *umask > 0777) throw std::invalid_argument("no umask");
  request.umask = *umask == 0xffffffffu ? -1 : static_cast<int>(*umask);
  const auto recovery = GetNumber(bytes, at);
  if (!recovery) return std::nullopt;
  const auto percent = GetNumber(bytes, at);
  if (!percent) return std::nullopt;
  // Compared unsigned, so a negative number, which arrives as a huge one (-1 as 4294967295), is
  // refused as well.
  if (*recovery > static_cast<uint32_t>(kMaxRecoveryParts) ||
      *percent > static_cast<uint32_t>(kMaxRecoveryPercent)) {
    throw std::invalid_argument("too many recovery slices");
  }
  request.recovery = static_cast<int>(*recovery);
  request.recoveryPercent = static_cast<int>(*percent);
  // Bytes after the request are left unread; `at` tells the caller where they begin.
  return std::make_pair(std::move(request), at);
}

}  // namespace quarvel
