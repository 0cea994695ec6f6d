// SPDX-License-Identifier: MIT
// The texts the model shows the user, and the exit statuses the program ends with, each
// written in one place.
#pragma once

#include <string>

#include "engine/failure.h"

namespace quarvel {

// A dropped file on the Merge page, or a bare merge from the command line, whose name does
// not end in "._1"; the two texts differ by the underscore.
inline constexpr char kNoFirstPartDropped[] = "First file must have an extension 1";
inline constexpr char kNoFirstPartGiven[] = "First file must have an extension _1";
inline constexpr char kTooFewParts[] = "Number of parts must be at least 2";

// A failure that carries no text of its own.
inline constexpr char kUnknownFailure[] = "Unknown failure";
// The open-file dialog of both pages.
inline constexpr char kOpenDialogTitle[] = "Abrir arquivo existente";
inline constexpr char kOpenDialogFilterName[] = "All files (*.*)";
inline constexpr char kOpenDialogFilter[] = "*.*";

inline std::string ReplaceQuestion(const std::string& path) {
  return "Replace the existing file " + QuotedPath(path) + "?";
}

// A default operation outside the radio group's items.
inline Failure ItemIndexOutOfBounds(int index, int count) {
  return Failure("TRadioGroup Index " + std::to_string(index) + " out of bounds 0-" +
                 std::to_string(count));
}

// How the program ends.
enum ExitStatus : int {
  // Done: the window was closed, every file of an operation was done, a merge file
  // without ._1 was refused, a running copy did the files, another copy was running and
  // this start had no files, or Cancel was chosen in an error box.
  kStatusDone = 0,
  // A window to show, but no display to show it on, or no window module to show it with.
  kStatusNoWindow = 1,
  // The command line is wrong (an explicit operation without a file).
  kStatusUsage = 2,
  // A failure for which OK was chosen (without a display, every failure); with several
  // files the others are still done.
  kStatusFailed = 217,
};

}  // namespace quarvel
