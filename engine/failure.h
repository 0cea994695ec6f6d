// Failures travel as exceptions carrying the text the user will read.
#pragma once

#include <stdexcept>
#include <string>

namespace quarvel {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// The two file-level texts every layer shares, so their wording stays in one place.
inline std::string QuotedPath(const std::string& path) { return "\"" + path + "\""; }
inline Failure UnableToOpen(const std::string& path) {
  return Failure("Unable to open file " + QuotedPath(path));
}
inline Failure UnableToCreate(const std::string& path) {
  return Failure("Unable to create file " + QuotedPath(path));
}

}  // namespace quarvel
