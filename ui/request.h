// SPDX-License-Identifier: MIT
// What a start of the program asks for, as it travels from a later copy to the running one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

enum class RequestedOperation : uint8_t {
  Default = 0,  // the stored default operation, on the first file only
  Split = 1,
  Merge = 2,
};

struct Request {
  RequestedOperation operation = RequestedOperation::Default;
  std::vector<std::string> files;  // absolute paths, as the file system's bytes
  bool checksum = false;           // a split writes NAME.sha256 beside the parts
  bool ask = false;                // a merge asks before it replaces an existing file
};

// The running copy's answer: the exit status the request would have given on its own, or
// this code when it did not take the request and the requester should run it itself once
// the running copy has ended.
constexpr uint8_t kRequestNotTaken = 255;

// Frame on the wire: "QRV2", the operation, its options (1 checksum, 2 ask), the number of
// files, then each file as its length and bytes; numbers as 4 little-endian bytes.
std::string EncodeRequest(const Request& request);
// The request at the start of `bytes` and its length in bytes; nothing while it is
// incomplete. Fails (std::invalid_argument) on what is no request.
std::optional<std::pair<Request, size_t>> DecodeRequest(std::string_view bytes);

}  // namespace quarvel
