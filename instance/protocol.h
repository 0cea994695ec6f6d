// SPDX-License-Identifier: MIT
// A request as it travels from a later copy to the running one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "form/request.h"

namespace quarvel {

// The longest path a request carries, in bytes; the most files it carries; the most bytes
// a running copy takes from one start.
constexpr uint32_t kMaxPathBytes = 4096;
constexpr uint32_t kMaxFiles = 100000;
constexpr size_t kMaxRequestBytes = size_t{16} << 20;

// The answer, on the same connection: frames in the order they were said, each a tag and
// what follows it, then the status. "M" a message, "F" a file's request starts, "C" a file
// written, each with a length (4 bytes) and the text; "B" bytes done and the total (8 bytes
// each); "E" a file's request ended (1 byte, 1 when done); "S" the exit status (1 byte).

// The files of a request too large for one message, in as many as it takes, in order;
// each path no longer than kMaxPathBytes.
std::vector<std::vector<std::string>> InMessages(const std::vector<std::string>& files);

// Frame on the wire: "QRV8", the operation, its options (1 a SHA-256 checksum file, 2 ask,
// 4 numbered parts, 8 no checksum file, 16 join scripts), the verbosity plus one, the split size
// and the number of parts (8 bytes each), the output path, the number of files, then each file,
// then the umask (all ones: none), the recovery slices and the recovery percent; a path as
// its length and bytes; numbers little-endian, 4 bytes unless said.
std::string EncodeRequest(const Request& request);
// The request at the start of `bytes` and its length in bytes; nothing while it is
// incomplete. Fails (std::invalid_argument) on what is no request.
std::optional<std::pair<Request, size_t>> DecodeRequest(std::string_view bytes);

}  // namespace quarvel
