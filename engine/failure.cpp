// SPDX-License-Identifier: MIT
// Every sentence a failure of the engine is told in.
#include "engine/failure.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/translate.h"

namespace quarvel {
namespace {

// What was being done, with its path where it has one.
std::string Doing(Action action, const std::string& path) {
  // The switch has no default on purpose of coverage: each enumerator has its case, so a compiler
  // that checks enum switches can point out a new Action left without words.
  switch (action) {
    case Action::Open:
      return Fill(Tr("Unable to open file {path}"), {}, path);
    case Action::Create:
      return Fill(Tr("Unable to create file {path}"), {}, path);
    case Action::Read:
      return Fill(Tr("Unable to read file {path}"), {}, path);
    case Action::Write:
      return Fill(Tr("Unable to write file {path}"), {}, path);
    case Action::Delete:
      return Fill(Tr("Unable to delete file {path}"), {}, path);
    case Action::Split:
      return Fill(Tr("Unable to split file {path}"), {}, path);
    case Action::Merge:
      return Fill(Tr("Unable to merge file {path}"), {}, path);
    case Action::MergeInto:
      return Fill(Tr("Unable to merge into {path}"), {}, path);
    // The path has no place in this sentence, nor in those of Divide and Recover, so it does not
    // show in the message; the Failure still keeps it for path().
    case Action::ComputeChecksums:
      return Tr("Unable to compute checksums");
    case Action::ReadNumber:
      return Fill(Tr("{path} is an invalid integer"), {}, path);
    case Action::Divide:
      return Tr("Division by zero");
    case Action::Recover:
      return Tr("Unable to use the recovery parts");
    case Action::Repair:
      return Fill(Tr("Unable to repair the run of {path}"), {}, path);
    case Action::Check:
      return Fill(Tr("Unable to check the run of {path}"), {}, path);
    // Worded has no sentence here, because its text was finished before the Failure was made. It
    // leaves the switch, and the path comes back unchanged.
    case Action::Worded:
      break;
  }
  return path;
}

// The problem's words, {0} {1} {2} standing for its details and {q0} {q1} {q2} for the same
// quoted as names are.
const char* Template(Problem problem) {
  // The number in a placeholder is the position in the details, not in the sentence, so a
  // translation may reorder them freely. The order listed beside each Problem in failure.h must
  // therefore match the numbers used here.
  switch (problem) {
    case Problem::System:
    case Problem::None:
      return "";
    case Problem::NotRegular:
      return Tr("not a regular file");
    case Problem::Locked:
      return Tr("locked by another program");
    case Problem::OthersFileInSharedFolder:
      return Tr("another user's file in a shared folder");
    case Problem::SplitSizeBelowOne:
      return Tr("the split size {0} must be at least 1");
    case Problem::SourceGrew:
      return Tr(
          "it holds more than its {0} parts of {1} bytes took; it grew during the split, or "
          "its size reads short");
    // "it" in this and similar phrases is the path that Doing has just named. Split on "a" with
    // details {"900", "700"} reads: Unable to split file "a": it shrank from 900 to 700 bytes
    // during the split.
    case Problem::SourceShrank:
      return Tr("it shrank from {0} to {1} bytes during the split");
    case Problem::SourceChanged:
      return Tr("it was written to during the split");
    case Problem::ChangedWhileRead:
      return Tr("it changed while it was read");
    // This text names {path} itself and starts as a sentence, so it must also be listed in
    // IsWholeSentence; otherwise Message would put Doing's words in front of it. The other
    // "Stopped" texts need the same.
    case Problem::SplitStopped:
      return Tr(
          "Stopped: the split of {path} was not finished, and the parts it wrote are removed");
    case Problem::MergeStopped:
      return Tr("Stopped: {path} was not joined, and an earlier file of that name is as it was");
    // {0} follows "finish" without a space, because Reason supplies the space and the parentheses
    // when a cause is known and nothing when the cause is empty.
    case Problem::SplitUnfinished:
      return Tr(
          "the split that wrote its parts did not finish{0}; {q1} says so. Split the file "
          "again");
    case Problem::PartOfAnotherUser:
      return Tr("part {q0} belongs to another user than the first part");
    case Problem::PartMissing:
      return Tr("part {q0} is missing, but {q1} exists");
    // With details {"a.003", "500", "a.002"} this reads: part "a.003" holds 500 bytes after the
    // shorter part "a.002". The size uses the plain form, the names the quoted one.
    case Problem::PartAfterShorter:
      return Tr(
          "part {q0} holds {1} bytes after the shorter part {q2}; a part is cut short or "
          "left from another split");
    case Problem::PartLongerThanFirst:
      return Tr("part {q0} holds {1} bytes, more than the {2} of the first part");
    case Problem::PartChanged:
      return Tr("part {q0} changed during the merge, or its size reads short");
    case Problem::OutputIsAPart:
      return Tr("it is one of the parts to merge");
    case Problem::OutputChecksTheRun:
      return Tr("it is {q0}, which the run is checked against");
    case Problem::ChecksumFileOfAnotherUser:
      return Tr("{q0} belongs to another user than the first part");
    case Problem::ChecksumLineInvalid:
      return Tr("line {0} is no {1} checksum line");
    case Problem::ChecksumLineTooLong:
      return Tr("a line is too long for a checksum line");
    case Problem::ChecksumListedTwice:
      return Tr("{q0} is listed in {q1} twice, with different checksums");
    case Problem::ChecksumListedPartMissing:
      return Tr("part {q0}, listed in {q1}, is missing");
    case Problem::ChecksumListsNothingOfRun:
      return Tr("{q0} lists neither its parts nor {q1}");
    case Problem::ChecksumPartNotListed:
      return Tr("part {q0} is not listed in {q1}, which lists no line for {q2} either");
    case Problem::ChecksumPartMismatch:
      return Tr("part {q0} does not match its checksum in {q1}");
    case Problem::ChecksumWholeMismatch:
      return Tr("the joined parts do not match the checksum of {q0} in {q1}");
    case Problem::CryptoMissing:
      return Tr("the system's libcrypto (OpenSSL 3) cannot be loaded");
    case Problem::CryptoFailed:
      return Tr("libcrypto failed");
    case Problem::ZlibMissing:
      return Tr("the system's zlib cannot be loaded");
    // The list of parts arrives already quoted, hence {0} and not {q0}, which would quote the
    // whole list once more. It stands last in the sentence although it is the first detail.
    case Problem::TooManyDamaged:
      return Tr(
          "more parts are missing or damaged than the recovery set can rebuild (it has {1} "
          "recovery slices): {0}");
    case Problem::RecoverySetsDisagree:
      return Tr(
          "the recovery sets of {q0} and {q1} describe its parts differently; move away the "
          "one that is not this run's");
    case Problem::RebuiltPartWrong:
      return Tr(
          "part {q0} does not come out of the recovery parts as its split wrote it; a recovery "
          "part is damaged");
    case Problem::NoRecoveryParts:
      return Tr("there are no recovery parts beside it");
    case Problem::TooManyPartsForRecovery:
      return Tr("recovery parts protect a run of at most {0} parts");
    case Problem::NameAfterLastPart:
      return Tr(
          "{q0} would follow its last part, and a merge would join it; move it away or split "
          "into another folder");
    case Problem::PartBeyondRecoveredRun:
      return Tr("{q0} follows the last part that the recovery parts describe");
    case Problem::SourceUnderPartName:
      return Tr("{q0} is this file under another name, and a part written there would destroy it");
    case Problem::OneFileUnderTwoNames:
      return Tr(
          "{q0} and {q1} are one file under two names, and its later part would overwrite the "
          "earlier");
    case Problem::NotEarlierOutput:
      return Tr(
          "{q0} is not what an earlier split of this file left, and the split would overwrite "
          "it or a merge of the new parts would read it; move it away or split into another "
          "folder");
    case Problem::SfvCannotName:
      return Tr("an SFV file cannot name {q0}; split with --checksum=sha256, or rename the file");
    case Problem::NoWindowsName:
      return Tr("Windows cannot name {q0}, so no join script is written for it; rename the file");
    case Problem::RunTooLarge:
      return Tr("its parts hold more bytes together than a file can");
    case Problem::RepairStopped:
      return Tr("Stopped: the run of {path} was not repaired, and its parts are as they were");
    case Problem::CheckStopped:
      return Tr("Stopped: the run of {path} was not checked to its end");
    case Problem::SettingsTooLarge:
      return Tr("a settings file is at most {0} MiB");
    case Problem::StreamMergeStopped:
      return Tr("Stopped: the run of {path} was not joined to its end");
    case Problem::PartBeforeFirst:
      return Tr(
          "{q0} comes before it, and the run starts there (GNU split -d counts from 0); join "
          "from {q0}");
    // {1} is the complete message of the failure that cut the output short, so the text opens with
    // it and needs no words from Doing.
    case Problem::OutputCutShort:
      return Tr("{1}; {0} bytes of it had gone to standard output, which holds no whole file");
  }
  // Each enumerator returns inside the switch, so only a value outside the enum gets here.
  return "";
}

// The system's reason; a name that is a link is refused as one.
std::string SystemReason(Action action, int error) {
  // An open with O_NOFOLLOW reports ELOOP when the last part of the name is a link, and strerror
  // would speak of too many levels of links. Other actions keep the system's words for ELOOP.
  if (action == Action::Create && error == ELOOP) return Tr("it is a symbolic link");
  // The text is copied into a string at once, since a later strerror call may overwrite the buffer
  // it returns.
  return std::strerror(error);
}

// Opening and creating show their reason only on the command line's explicit verbs, as the
// window's boxes have always said them; every other failure says it in the message, and so
// does a settings file too large to be one.
bool ReasonApart(Action action, Problem problem) {
  // Both constructors ask this twice, through Message and for reason_, so that a reason left out
  // of what() is kept in reason_. The two uses must agree, or a reason would be lost or told
  // twice.
  return (action == Action::Open || action == Action::Create) &&
         problem != Problem::SettingsTooLarge;
}

// Joins the two halves, or gives the first alone when there is no reason or it is kept apart. Read
// on "a" with "Input/output error" gives: Unable to read file "a": Input/output error. Open with
// the same reason gives only: Unable to open file "a".
std::string Message(Action action, const std::string& path, Problem problem,
                    const std::string& reason) {
  const std::string doing = Doing(action, path);
  // TRANSLATORS: what was being done, and why it failed.
  return reason.empty() || ReasonApart(action, problem) ? doing
                                                        : Fill(Tr("{0}: {1}"), {doing, reason});
}

// Fills the problem's template with its details and the path. Only SplitUnfinished needs its first
// detail reshaped before that.
std::string Reason(const std::string& path, Problem problem,
                   const std::vector<std::string>& details) {
  // The size is tested before details[0] is read, since the details may be empty. A cause of "disk
  // full" becomes " (disk full)", so the text runs: did not finish (disk full); an empty cause
  // leaves: did not finish;
  if (problem == Problem::SplitUnfinished && !details.empty() && !details[0].empty()) {
    // The change is made on a copy, so details() still returns the bare cause and As can word it
    // again without doubling the parentheses.
    std::vector<std::string> said = details;
    said[0] = " (" + details[0] + ")";
    return Fill(Template(problem), said, path);
  }
  return Fill(Template(problem), details, path);
}

// Problems whose template is the entire message. The second constructor then uses Reason alone,
// and the action does not show in what().
bool IsWholeSentence(Problem problem) {
  return problem == Problem::SplitStopped || problem == Problem::MergeStopped ||
         problem == Problem::CheckStopped || problem == Problem::RepairStopped ||
         problem == Problem::StreamMergeStopped || problem == Problem::OutputCutShort;
}

}  // namespace

// The base class is initialized first, so Message reads path before it is moved into path_. The
// error comes in as an argument because errno itself may change while the strings are built.
Failure::Failure(Action action, std::string path, int error)
    : std::runtime_error(Message(action, path, Problem::System, SystemReason(action, error))),
      action_(action),
      path_(std::move(path)),
      error_(error),
      problem_(Problem::System),
      reason_(ReasonApart(action, Problem::System) ? SystemReason(action, error) : "") {}

// By the time reason_ is built, the parameters path and details have been moved from, so it reads
// path_ and details_ instead. That relies on reason_ being declared after both in the class, as
// members are initialized in declaration order.
Failure::Failure(Action action, std::string path, Problem problem, std::vector<std::string> details)
    : std::runtime_error(IsWholeSentence(problem)
                             ? Reason(path, problem, details)
                             : Message(action, path, problem, Reason(path, problem, details))),
      action_(action),
      path_(std::move(path)),
      problem_(problem),
      details_(std::move(details)),
      reason_(ReasonApart(action, problem) ? Reason(path_, problem, details_) : "") {}

// Words the failure afresh from its stored cause rather than editing the text. A Read failure with
// EIO, told as Merge on "a.001", becomes: Unable to merge file "a.001": followed by the system's
// words for EIO. Whether the reason stands in the message or apart is decided anew for the new
// action.
Failure Failure::As(Action action, std::string path) const {
  // A worded failure holds finished text and no cause to word again, so it is returned as it is
  // and the new action and path are ignored.
  if (action_ == Action::Worded) return *this;
  return problem_ == Problem::System ? Failure(action, std::move(path), error_)
                                     : Failure(action, std::move(path), problem_, details_);
}

// The message is taken as given. The path stays empty, the error 0 and the problem None, from the
// members' defaults, and Worded is what keeps As from rebuilding the text out of them.
Failure::Failure(const std::string& message, std::string reason)
    : std::runtime_error(message), action_(Action::Worded), reason_(std::move(reason)) {}

std::string WithReason(const std::exception& e) {
  // The cast is on a pointer, so an exception of another type gives null instead of throwing, and
  // its what() is returned alone.
  const auto* failure = dynamic_cast<const Failure*>(&e);
  // Uses the same "{0}: {1}" pattern as Message, so an Open failure reads here as other failures
  // do by themselves: Unable to open file "a": Permission denied.
  return failure && !failure->reason().empty()
             ? Fill(Tr("{0}: {1}"), {std::string(e.what()), failure->reason()})
             : std::string(e.what());
}

}  // namespace quarvel
