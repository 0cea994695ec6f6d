// SPDX-License-Identifier: MIT
// Failures travel as exceptions carrying the text the user will read.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace quarvel {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message, std::string reason = "")
      : std::runtime_error(message), reason_(std::move(reason)) {}
  // The system's reason where the message itself leaves it out ("Permission denied"): the
  // window and the bare form show the message alone, the explicit verbs both.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The message with its reason, where it has one.
inline std::string WithReason(const std::exception& e) {
  const auto* failure = dynamic_cast<const Failure*>(&e);
  return failure && !failure->reason().empty() ? std::string(e.what()) + ": " + failure->reason()
                                               : std::string(e.what());
}

// The file-level texts every layer shares, so their wording stays in one place.
inline std::string QuotedPath(const std::string& path) { return "\"" + path + "\""; }
inline Failure UnableToOpen(const std::string& path, std::string reason = "") {
  return Failure("Unable to open file " + QuotedPath(path), std::move(reason));
}
inline Failure UnableToCreate(const std::string& path, std::string reason = "") {
  return Failure("Unable to create file " + QuotedPath(path), std::move(reason));
}
inline Failure UnableToRead(const std::string& path, int error) {
  return Failure("Unable to read file " + QuotedPath(path) + ": " + std::strerror(error));
}

}  // namespace quarvel
