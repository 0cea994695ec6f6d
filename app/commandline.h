// SPDX-License-Identifier: MIT
// The command line, read as GNU tools read theirs: long and short options anywhere among
// the files (an explicit verb first), "--" ending them, "--opt=value" and "--opt value".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "form/request.h"

namespace quarvel {

struct CommandLine {
  enum Kind { Run, Help, Version, Misused } kind = Run;
  Request request;
  std::string mistake;  // for Misused: what is wrong, in a few words
};

// `argv` without the program's name. Relative files are made absolute from `currentFolder`
// (unless it is empty); their bytes are kept as they are.
CommandLine ReadCommandLine(const std::vector<std::string>& args, const std::string& currentFolder);

// A size as GNU split -b reads it: digits and an optional unit, K M G T powers of 1024 (also
// KiB MiB GiB TiB, and k m g t), KB MB GB TB powers of 1000. Nothing for any other text, for
// 0 or for a value beyond 64 bits.
std::optional<int64_t> ParseSize(const std::string& text);

}  // namespace quarvel
