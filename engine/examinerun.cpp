// SPDX-License-Identifier: MIT
#include "engine/examinerun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "engine/checksum.h"
#include "engine/earlieroutput.h"
#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/operation.h"
#include "engine/par2run.h"
#include "engine/recovery.h"
#include "engine/splitmerge.h"
#include "engine/translate.h"

namespace quarvel {

// The parts that follow by name for as long as they exist, checked as a run that a split
// writes: no part of the same name after a gap, and every part of the first part's size
// until one is shorter, after which only empty parts follow. What is not such a run (a lost
// download, a part cut short, the tail of an earlier split) is refused before anything is
// written.
void CheckRunStartsHere(const std::string& firstPart) {
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  if (!naming || naming->first != 1) return;
  RunNaming fromZero = *naming;
  fromZero.first = 0;
  const std::string zero = fromZero.PartName(1);
  const std::optional<RunNaming> zeroNaming = RunNamingOf(zero);
  struct stat entry {};
  if (zeroNaming && zeroNaming->first == 0 && ::lstat(zero.c_str(), &entry) == 0) {
    throw Failure(Action::Merge, firstPart, Problem::PartBeforeFirst, {zero});
  }
}

Run ExamineRun(const std::string& firstPart, int64_t firstSize) {
  CheckRunStartsHere(firstPart);
  Run run{{firstPart}, {firstSize}, 0, 0666, {}};
  // Every part is its owner's, the owner of the first: a part another user added to the
  // run (in a shared folder, or through a link to a file of theirs or of anyone's) would
  // join what they chose to the user's file.
  struct stat first {
  }, firstEntry{};
  if (::stat(firstPart.c_str(), &first) != 0 || ::lstat(firstPart.c_str(), &firstEntry) != 0) {
    throw Failure(Action::Open, firstPart, errno);
  }
  run.mode = first.st_mode & 0777;
  const auto checkOwner = [&](const std::string& part, const struct stat& target) {
    struct stat entry {};
    // In a folder others may write, a second name of a file may be theirs, whoever owns
    // the file.
    if (::lstat(part.c_str(), &entry) != 0 || entry.st_uid != firstEntry.st_uid ||
        target.st_uid != firstEntry.st_uid ||
        (target.st_nlink > 1 && IsOthersFileInASharedFolder(part, target))) {
      throw Failure(Action::Merge, firstPart, Problem::PartOfAnotherUser, {part});
    }
  };
  checkOwner(firstPart, first);
  run.files.push_back(first);
  const std::optional<RunNaming> named = RunNamingOf(firstPart);
  for (int64_t i = 2;; ++i) {
    const std::string next = named ? named->PartName(i) : NextPartFileName(run.parts.back(), i);
    struct stat st {};
    if (::stat(next.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) break;
    // A FIFO or a device has no size to check; it would pass for a short part.
    if (!S_ISREG(st.st_mode)) throw Failure(Action::Open, next, Problem::NotRegular);
    checkOwner(next, st);
    run.parts.push_back(next);
    run.sizes.push_back(st.st_size);
    run.files.push_back(st);
  }
  const auto count = static_cast<int64_t>(run.parts.size());

  const RunNaming naming = named.value_or(RunNaming{ChangeExtension(firstPart, ""), "._", 1});
  if (const std::optional<std::string> beyond = PartBeyond(naming, count)) {
    throw Failure(Action::Merge, firstPart, Problem::PartMissing,
                  {naming.PartName(count + 1), *beyond});
  }

  for (size_t k = 1, shorter = 0; k < run.parts.size(); ++k) {
    const int64_t size = run.sizes[k];
    if (shorter > 0 && size > 0) {
      throw Failure(Action::Merge, firstPart, Problem::PartAfterShorter,
                    {run.parts[k], FormatInt64(size), run.parts[shorter]});
    }
    if (shorter == 0 && size > firstSize) {
      throw Failure(Action::Merge, firstPart, Problem::PartLongerThanFirst,
                    {run.parts[k], FormatInt64(size), FormatInt64(firstSize)});
    }
    if (shorter == 0 && size < firstSize) shorter = k;
  }
  // Sparse parts can claim more bytes than any file holds.
  for (int64_t size : run.sizes) {
    if (__builtin_add_overflow(run.total, size, &run.total)) {
      throw Failure(Action::Merge, firstPart, Problem::RunTooLarge);
    }
  }
  return run;
}

ExpectedChecksums ReadExpectedChecksums(const std::string& firstPart, const Run& run) {
  ExpectedChecksums expected;
  expected.parts.resize(run.parts.size());
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  if (!naming) return expected;
  expected.wholeName = FileNameOf(naming->stem);
  // The file Quarvel writes, or the first of those other tools leave.
  std::optional<RunChecksums> listed =
      ReadRunChecksums(firstPart, *naming, run.files[0].st_uid, Action::Merge);
  if (!listed) return expected;
  expected.path = listed->path;
  expected.kind = listed->kind;
  expected.whole = listed->whole;
  for (const auto& [number, digest] : listed->parts) {
    if (number > static_cast<int64_t>(run.parts.size())) {
      throw Failure(Action::Merge, firstPart, Problem::ChecksumListedPartMissing,
                    {naming->PartName(number), expected.path});
    }
    expected.parts[static_cast<size_t>(number - 1)] = digest;
  }
  // One that checks nothing of the run would let the merge look checked when it is not.
  if (!expected.whole && !expected.AnyPart()) {
    throw Failure(Action::Merge, firstPart, Problem::ChecksumListsNothingOfRun,
                  {expected.path, expected.wholeName});
  }
  // A part it does not list (one of a longer run than the file was written for) is checked
  // only by the line of the whole file.
  if (!expected.whole) {
    for (size_t k = 0; k < run.parts.size(); ++k) {
      if (!expected.parts[k]) {
        throw Failure(Action::Merge, firstPart, Problem::ChecksumPartNotListed,
                      {run.parts[k], expected.path, expected.wholeName});
      }
    }
  }
  return expected;
}

// Creating the output empties it, so it must not be one of the parts it is to be made of.
void CheckOutputOutsideRun(const Run& run, const std::string& output) {
  // Nor under the name of a part that is gone and rebuilt from the set: the run would be
  // left with the joined file in that part's place.
  struct stat outFolder {
  }, partFolder{};
  if (::stat(FolderOf(output).c_str(), &outFolder) == 0) {
    for (const std::string& part : run.parts) {
      if (FileNameOf(part) == FileNameOf(output) &&
          ::stat(FolderOf(part).c_str(), &partFolder) == 0 && SameFile(outFolder, partFolder)) {
        throw Failure(Action::MergeInto, output, Problem::OutputIsAPart);
      }
    }
  }
  // The output's own entry counts: a link there is refused when it is created.
  struct stat out {};
  if (::lstat(output.c_str(), &out) != 0) return;
  for (const struct stat& part : run.files) {
    if (SameFile(part, out)) {
      throw Failure(Action::MergeInto, output, Problem::OutputIsAPart);
    }
  }
}

// The run as the recovery parts describe it: every part of its split, whether it is there or
// was rebuilt.
Run RunOfRecovery(const RecoveryCheck& check) {
  Run run;
  run.total = check.run.fileSize;
  bool modeKnown = false;
  for (int64_t part = 1; part <= check.run.parts; ++part) {
    run.parts.push_back(check.naming.PartName(part));
    run.sizes.push_back(check.run.PartSizeOf(part));
    struct stat st {};
    const bool damaged =
        std::find(check.damaged.begin(), check.damaged.end(), part) != check.damaged.end();
    if (damaged || ::stat(run.parts.back().c_str(), &st) != 0) {
      st = {};
      st.st_uid = check.owner;
    } else if (!modeKnown) {
      run.mode = st.st_mode & 0777;
      modeKnown = true;
    }
    run.files.push_back(st);
  }
  return run;
}

// Tells each part rebuilt from the recovery parts.
void TellRebuilt(const RecoveryCheck& check, const std::function<void(const std::string&)>& told) {
  if (!told) return;
  for (const std::string& name : check.damageNames) {
    told(Fill(Tr("{0}; rebuilt from the recovery parts"), {name}));
  }
}

// The recovery parts beside a first part, checked against its run: nothing where there are
// none to use. Those passed over are put in `notices`, whatever comes of the rest. The run's
// owner is the first part's, or this user where it is gone.
std::optional<RecoveryCheck> CheckRecoveryOf(const std::string& firstPart,
                                             std::vector<std::string>& notices,
                                             const par2::ReadProgress& progress,
                                             const Par2FilesFound* found) {
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  if (!naming) return std::nullopt;
  struct stat first {};
  const bool there = ::lstat(firstPart.c_str(), &first) == 0;
  // What an unfinished split left says more than its parts.
  if (there) CheckSplitFinished(firstPart, first);
  CheckRunStartsHere(firstPart);
  const uid_t owner = there ? first.st_uid : ::geteuid();
  std::optional<RecoveryCheck> check;
  if (found && found->looked) {
    notices.insert(notices.end(), found->notices.begin(), found->notices.end());
    check = CheckWithPar2(*naming, owner, found->files, notices, progress);
  } else {
    check = CheckWithPar2(*naming, owner, notices, progress);
  }
  // A part above those the recovery parts describe is none of their split's, and joined
  // after the run (as cat would join it) it would make another file.
  if (check) {
    if (const std::optional<std::string> beyond = PartBeyond(check->naming, check->run.parts)) {
      throw Failure(Action::Merge, firstPart, Problem::PartBeyondRecoveredRun, {*beyond});
    }
  }
  return check;
}

// The same, with the notices told, whatever comes of it.
std::optional<RecoveryCheck> CheckRecoveryOf(const std::string& firstPart,
                                             const std::function<void(const std::string&)>& told,
                                             const par2::ReadProgress& progress,
                                             const Par2FilesFound* found) {
  std::vector<std::string> notices;
  const auto tell = [&] {
    for (const std::string& notice : notices) {
      if (told) told(notice);
    }
  };
  std::optional<RecoveryCheck> check;
  try {
    check = CheckRecoveryOf(firstPart, notices, progress, found);
  } catch (const Failure&) {
    tell();
    throw;
  }
  tell();
  return check;
}

Par2FilesFound Par2FilesBeside(const std::string& firstPart) {
  Par2FilesFound found;
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  struct stat first {};
  if (!naming || ::lstat(firstPart.c_str(), &first) != 0) return found;
  found.files = Par2FilesOf(*naming, first.st_uid, found.notices);
  found.looked = true;
  return found;
}

// What a long read before or beside the copy tells the host: the bytes read, and the
// chance to stop.
par2::ReadProgress ReadingProgress(SplitMergeHost& host, const Stopped& stopped) {
  return [&host, &stopped](uint64_t done, uint64_t total) {
    host.BytesDone(static_cast<int64_t>(done), static_cast<int64_t>(total));
    host.ProcessPendingEvents();
    StopWhenAsked(host, stopped);
  };
}

// A run that its split's marker is still beside was not finished: its last parts may be
// missing, short or an earlier run's. Only a marker of the parts' owner counts; anyone may
// put a file in a shared folder.
void CheckSplitFinished(const std::string& firstPart, const struct stat& firstEntry) {
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  if (!naming) return;
  // Either name, whichever the split could give it; the short one, which a file of the
  // user's may have, only with a marker's text.
  std::string marker;
  struct stat st {};
  const std::vector<std::string> names = UnfinishedSplitMarkers(naming->stem);
  for (const std::string& name : names) {
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == firstEntry.st_uid &&
        (name == names.front() || HoldsMarkerText(name))) {
      marker = name;
      break;
    }
  }
  if (marker.empty()) return;
  std::string cause;
  const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    const std::string said(text, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t line = said.find('\n');
    if (said.starts_with(kUnfinishedText) && line != std::string::npos) {
      cause = said.substr(line + 1);
      cause = cause.substr(0, cause.find('\n'));
    }
  }
  throw Failure(Action::Merge, firstPart, Problem::SplitUnfinished, {cause, marker});
}

}  // namespace quarvel
