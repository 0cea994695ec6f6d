// SPDX-License-Identifier: MIT
// Failures travel as exceptions carrying the text the user will read.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace quarvel {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// The file-level texts every layer shares, so their wording stays in one place.
inline std::string QuotedPath(const std::string& path) { return "\"" + path + "\""; }
inline Failure UnableToOpen(const std::string& path) {
  return Failure("Unable to open file " + QuotedPath(path));
}
inline Failure UnableToCreate(const std::string& path) {
  return Failure("Unable to create file " + QuotedPath(path));
}
inline Failure UnableToRead(const std::string& path, int error) {
  return Failure("Unable to read file " + QuotedPath(path) + ": " + std::strerror(error));
}

}  // namespace quarvel
