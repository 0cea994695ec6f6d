// SPDX-License-Identifier: MIT
// Failures travel as exceptions that carry what was being done, on which path, and why: the
// system's errno, or a problem of the program's own with the names and numbers it concerns.
// They are worded in one place (failure.cpp), never where they are thrown.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quarvel {

// What was being done.
enum class Action {
  Open,              // "Unable to open file PATH"
  Create,            // "Unable to create file PATH"
  Read,              // "Unable to read file PATH"
  Write,             // "Unable to write file PATH"
  Delete,            // "Unable to delete file PATH"
  Split,             // "Unable to split file PATH"
  Merge,             // "Unable to merge file PATH" (the first part)
  MergeInto,         // "Unable to merge into PATH" (the output)
  ComputeChecksums,  // "Unable to compute checksums"
  ReadNumber,        // "TEXT is an invalid integer": the path is the text
  Divide,            // "Division by zero"
  Recover,           // "Unable to use the recovery parts"
  Repair,            // "Unable to repair the run of PATH" (the first part)
  Check,             // "Unable to check the run of PATH" (the first part)
  Worded,            // a text worded by a layer above the engine (its messages)
};

// Why, where errno does not say it.
enum class Problem {
  System,  // errno
  None,
  NotRegular,
  Locked,
  OthersFileInSharedFolder,
  SplitSizeBelowOne,  // {size}
  SourceGrew,         // {parts, split size}
  SourceShrank,       // {size before, size now}
  SourceChanged,
  ChangedWhileRead,
  SplitStopped,         // (a Stopped: the split of PATH)
  MergeStopped,         // (a Stopped: the output PATH)
  RepairStopped,        // (a Stopped: the first part PATH)
  SplitUnfinished,      // {its cause or "", the marker}
  PartOfAnotherUser,    // {part}
  PartMissing,          // {missing part, a later part that exists}
  PartAfterShorter,     // {part, its size, the shorter part}
  PartLongerThanFirst,  // {part, its size, the first part's size}
  PartChanged,          // {part}
  OutputIsAPart,
  OutputChecksTheRun,         // {the file}              //
  ChecksumFileOfAnotherUser,  // {checksum file}
  ChecksumLineInvalid,        // {line number, the digest's name}
  ChecksumLineTooLong,        //
  ChecksumListedTwice,        // {name, checksum file}
  ChecksumListedPartMissing,  // {part, checksum file}
  ChecksumListsNothingOfRun,  // {checksum file, the whole file's name}
  ChecksumPartNotListed,      // {part, checksum file, the whole file's name}
  ChecksumPartMismatch,       // {part, checksum file}
  ChecksumWholeMismatch,      // {the whole file's name, checksum file}
  CryptoMissing,              //
  CryptoFailed,               //
  SettingsTooLarge,           // {the most, in MiB}
  ZlibMissing,                //
  TooManyDamaged,             // {the parts, quoted, the recovery slices found}
  RecoverySetsDisagree,       // {a file of one set, a file of the other}
  RebuiltPartWrong,           // {part}
  NoRecoveryParts,            //
  TooManyPartsForRecovery,    // {the most}
  NameAfterLastPart,          // {the name just above the split's last part}
  PartBeyondRecoveredRun,     // {the part}
  SourceUnderPartName,        // {the part's name}
  OneFileUnderTwoNames,       // {the earlier part's name, the later one's}
  NotEarlierOutput,           // {a name beside the run that is not the earlier split's}
  SfvCannotName,              // {the part's name}
  NoWindowsName,              // {the file's name}
  CheckStopped,               // (a Stopped: the run of PATH)
  RunTooLarge,                //
  StreamMergeStopped,         // (a Stopped: the first part PATH)
  OutputCutShort,             // {the bytes that went out, the failure's message}
  PartBeforeFirst,            // {the part numbered 0}
};

class Failure : public std::runtime_error {
 public:
  // The system refused: `error` is its errno.
  Failure(Action action, std::string path, int error);
  // A problem of the program's own; `details` are what its wording names, in its order.
  Failure(Action action, std::string path, Problem problem, std::vector<std::string> details = {});
  // A message worded by the window's own layers (form/messages.h, the settings reader), with
  // the reason the explicit verbs add to it.
  explicit Failure(const std::string& message, std::string reason = "");

  Action action() const { return action_; }
  const std::string& path() const { return path_; }
  int error() const { return error_; }
  Problem problem() const { return problem_; }
  // The names and numbers the problem's wording names, in its order.
  const std::vector<std::string>& details() const { return details_; }
  // The same cause, told as another action on another path: as the caller's user knows it.
  Failure As(Action action, std::string path) const;
  // The reason where the message itself leaves it out ("Permission denied" after "Unable to
  // open file"): the window and the bare form show the message alone, the explicit verbs
  // both. Empty where the message says it.
  const std::string& reason() const { return reason_; }

 private:
  Action action_;
  std::string path_;
  int error_ = 0;
  Problem problem_ = Problem::None;
  std::vector<std::string> details_;
  std::string reason_;
};

// The message with its reason, where it has one.
std::string WithReason(const std::exception& e);

// A name as messages quote it.
inline std::string QuotedPath(const std::string& path) { return "\"" + path + "\""; }

}  // namespace quarvel
