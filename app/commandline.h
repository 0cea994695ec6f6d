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
  // --desktop: the desktop's entries started it, so an explicit verb hands its files to a
  // running copy and asks and tells in boxes, as the bare form does.
  bool fromDesktop = false;
};

// `argv` without the program's name. Relative files are made absolute from `currentFolder`
// (unless it is empty); their bytes are kept as they are.
CommandLine ReadCommandLine(const std::vector<std::string>& args, const std::string& currentFolder);

// -b's size: what the stored default split size and the window read too (ParseSize of
// engine/naming.h), at least one byte. Nothing for any other text.
std::optional<int64_t> ParseSizeOption(const std::string& text);

}  // namespace quarvel
