// SPDX-License-Identifier: MIT
// The texts the model shows the user, and the exit statuses the program ends with, each
// written in one place. The texts are marked for the catalogues and looked up with Tr()
// where they are shown.
#pragma once

#include <string>

#include "engine/failure.h"
#include "engine/translate.h"

namespace quarvel {

// A dropped file on the Merge page, or a bare merge from the command line, whose name does
// not end in "._1"; the two texts differ by the underscore.
inline constexpr char kNoFirstPartDropped[] = N_("First file must have an extension 1");
inline constexpr char kNoFirstPartGiven[] = N_("First file must have an extension _1");
inline constexpr char kTooFewParts[] = N_("Number of parts must be at least 2");
// The close box while a split or merge runs.
inline constexpr char kStopQuestion[] =
    N_("A split or merge is running. Stop it and close Quarvel?");
// A default split size that is a number, but no size of a part.
inline constexpr char kSplitSizeAtLeastOne[] = N_("The split size must be at least 1 byte");
// A question for which there is neither a terminal nor a display.
inline constexpr char kNobodyToAsk[] =
    N_("Not asked: there is neither a terminal nor a display to ask on; nothing was replaced");

// A failure that carries no text of its own.
inline constexpr char kUnknownFailure[] = N_("Unknown failure");
// The open-file dialog of both pages.
inline constexpr char kOpenDialogTitle[] = N_("Abrir arquivo existente");
inline constexpr char kOpenDialogFilterName[] = N_("All files (*.*)");
inline constexpr char kOpenDialogFilter[] = "*.*";

inline std::string ReplaceQuestion(const std::string& path) {
  return Fill(Tr("Replace the existing file {q0}?"), {path});
}

// A default operation outside the radio group's items. The text is the one users and their
// scripts know for a bad stored value: it names the class TRadioGroup, whatever the window's
// own control is called, so that renaming a class never changes it.
inline constexpr char kRadioGroupClass[] = "TRadioGroup";
inline Failure ItemIndexOutOfBounds(int index, int count) {
  // TRANSLATORS: keep this text exactly as it is, in English: {0} is the name of a class,
  // and the whole message is matched as it reads.
  return Failure(Fill(Tr("{0} Index {1} out of bounds 0-{2}"),
                      {kRadioGroupClass, std::to_string(index), std::to_string(count)}));
}

// How the program ends.
enum ExitStatus : int {
  // Done: the window was closed, every file of an operation was done (or the user
  // answered No to replacing one), a running copy did the files, or another copy was
  // running and this start had no files.
  kStatusDone = 0,
  // A window to show, but no display to show it on, or no window module to show it with.
  kStatusNoWindow = 1,
  // The command line is wrong (an explicit operation without a file).
  kStatusUsage = 2,
  // Work not done: a failure (OK or Cancel chosen in its box, or none shown), a refused
  // file (a merge file without ._1), a stopped operation, a question nobody could answer;
  // with several files the others are still done.
  kStatusFailed = 217,
};

}  // namespace quarvel
