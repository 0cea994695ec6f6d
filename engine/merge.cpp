// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "engine/checksum.h"
#include "engine/copier.h"
#include "engine/earlieroutput.h"
#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/operation.h"
#include "engine/par2create.h"
#include "engine/par2run.h"
#include "engine/recovery.h"
#include "engine/replacement.h"
#include "engine/splitmerge.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

// The run that starts at a first part, as a merge will join it: every part in order, with
// the sizes they had when it was looked at.
struct Run {
  std::vector<std::string> parts;
  std::vector<int64_t> sizes;
  int64_t total = 0;
  mode_t mode = 0666;              // the first part's permission bits
  std::vector<struct stat> files;  // what each name led to when it was looked at
};

// The parts that follow by name for as long as they exist, checked as a run that a split
// writes: no part of the same name after a gap, and every part of the first part's size
// until one is shorter, after which only empty parts follow. What is not such a run (a lost
// download, a part cut short, the tail of an earlier split) is refused before anything is
// written.
Run ExamineRun(const std::string& firstPart, int64_t firstSize) {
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
  for (int64_t i = 2;; ++i) {
    const std::string next = NextPartFileName(run.parts.back(), i);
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

  const RunNaming naming =
      RunNamingOf(firstPart).value_or(RunNaming{ChangeExtension(firstPart, ""), "._", 1});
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

// What the checksum file beside a first part says of its run: the digest of each part it
// lists, and of the joined file. A part it lists that the run does not hold is missing.
struct ExpectedChecksums {
  std::string path;
  DigestKind kind = DigestKind::Sha256;
  std::vector<std::optional<Digest>> parts;
  std::optional<Digest> whole;
  std::string wholeName;
  bool AnyPart() const {
    for (const auto& part : parts) {
      if (part) return true;
    }
    return false;
  }
};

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
                                             const par2::ReadProgress& progress) {
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  if (!naming) return std::nullopt;
  struct stat first {};
  const bool there = ::lstat(firstPart.c_str(), &first) == 0;
  // What an unfinished split left says more than its parts.
  if (there) CheckSplitFinished(firstPart, first);
  std::optional<RecoveryCheck> check =
      CheckWithPar2(*naming, there ? first.st_uid : ::geteuid(), notices, progress);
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
                                             const par2::ReadProgress& progress) {
  std::vector<std::string> notices;
  const auto tell = [&] {
    for (const std::string& notice : notices) {
      if (told) told(notice);
    }
  };
  std::optional<RecoveryCheck> check;
  try {
    check = CheckRecoveryOf(firstPart, notices, progress);
  } catch (const Failure&) {
    tell();
    throw;
  }
  tell();
  return check;
}

// The files beside the run that a set of it may be in, the first part's owner's.
std::vector<std::string> Par2FilesBeside(const std::string& firstPart) {
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  struct stat first {};
  std::vector<std::string> notices;
  if (!naming || ::lstat(firstPart.c_str(), &first) != 0) return {};
  return Par2FilesOf(*naming, first.st_uid, notices);
}

// Whether two looks at a file found it as it was: the same file, of the same size, not
// written to in between.
bool SameState(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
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

}  // namespace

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

namespace {

// Joins the run of firstPart into output, rebuilding the parts that `known` found damaged.
// Without it, a run beside a set whose parts are all there, as long as a split writes them
// (most likely whole), is copied while the set checks it, on a thread of its own; where
// that finds parts damaged, nothing is committed and the check is given back, for the
// merge to be done again from it.
std::optional<RecoveryCheck> JoinRun(SplitMergeHost& host, const std::string& firstPart,
                                     const std::string& output, const MergeOptions& options,
                                     std::optional<RecoveryCheck> known) {
  Progress progress(host);
  const Stopped stopped(Action::MergeInto, output, Problem::MergeStopped);
  const auto tick = [&] {
    host.ProcessPendingEvents();
    StopWhenAsked(host, stopped);
  };
  // What the background work may look at to stop: the host is the caller's thread's.
  const auto stopping = [&stopped](const std::atomic<bool>& stop) {
    return [&stopped, &stop](uint64_t, uint64_t) {
      if (stop) throw stopped;
    };
  };
  Run run;
  // The first part as it was looked at, and then joined (an unfinished split's marker was
  // looked for with the recovery parts).
  OpenFile first;
  bool looksWhole = false;
  const std::vector<std::string> setFiles = Par2FilesBeside(firstPart);
  if (!known && !setFiles.empty()) {
    try {
      first = OpenForReading(firstPart);
      run = ExamineRun(firstPart, first.Size());
      looksWhole = true;
    } catch (const Failure&) {
      // Left to the set, which may rebuild what is missing.
      first = OpenFile();
    }
  }
  std::vector<std::string> notices;  // of the check beside the copy
  std::optional<RecoveryCheck> checkedBeside;
  std::unique_ptr<Beside> checking;
  std::optional<RecoveryCheck> check;
  if (looksWhole) {
    checking = std::make_unique<Beside>([&](const std::atomic<bool>& stop) {
      checkedBeside = CheckRecoveryOf(firstPart, notices, stopping(stop));
    });
  } else {
    check = known ? std::move(known)
                  : CheckRecoveryOf(firstPart, options.told, ReadingProgress(host, stopped));
  }
  // The parts a set checked are joined only as it found them: one written to since, or put
  // in another's place, is refused.
  std::shared_ptr<const Par2Run> checked = check ? check->par2 : nullptr;
  if (check && check->damaged.empty()) check.reset();
  if (check) {
    run = RunOfRecovery(*check);
  } else if (!looksWhole) {
    // Without a first part that can be read there is nothing to merge.
    first = OpenForReading(firstPart);
    run = ExamineRun(firstPart, first.Size());
  }
  // Waits for the check beside the copy, and tells what it passed over; whether it found
  // parts damaged.
  bool waited = false;
  const auto damagedBeside = [&] {
    const auto tell = [&] {
      for (const std::string& notice : notices) {
        if (options.told) options.told(notice);
      }
    };
    try {
      checking->Wait(tick);
    } catch (const Stopped&) {
      throw;
    } catch (const Failure&) {
      tell();
      throw;
    }
    tell();
    return checkedBeside && !checkedBeside->damaged.empty();
  };
  try {
    const ExpectedChecksums expected = ReadExpectedChecksums(firstPart, run);
    CheckOutputOutsideRun(run, output);
    // Nor over what checks the run: its checksum file, the files its set may be in.
    const auto checkOutputChecksNothing = [&] {
      std::vector<std::string> checks = setFiles;
      if (checked) checks.insert(checks.end(), checked->set.read.begin(), checked->set.read.end());
      if (!expected.path.empty()) checks.push_back(expected.path);
      struct stat out {
      }, file{};
      for (const std::string& path : checks) {
        if (::lstat(output.c_str(), &out) == 0 && ::lstat(path.c_str(), &file) == 0 &&
            SameFile(out, file)) {
          throw Failure(Action::MergeInto, output, Problem::OutputChecksTheRun, {path});
        }
      }
    };
    checkOutputChecksNothing();
    // The joined file as private as its first part.
    ReplacementFile to(
        output, {.mode = run.mode, .umask = options.umask, .hiddenName = options.hiddenName});
    CopyHashes hashes(expected.AnyPart(), expected.whole.has_value(), expected.kind);
    // The set rebuilds every damaged part in one read of the rest, each at its place, while
    // the parts that hold are copied around them.
    std::unique_ptr<Beside> rebuilding;
    if (check) {
      std::vector<int64_t> offsets;
      for (int64_t part : check->damaged) {
        offsets.push_back(
            std::accumulate(run.sizes.begin(), run.sizes.begin() + (part - 1), int64_t{0}));
      }
      rebuilding = std::make_unique<Beside>([&, offsets](const std::atomic<bool>& stop) {
        RebuildFromPar2(*check, check->damaged,
                        std::vector<const OpenFile*>(check->damaged.size(), &to.file()), offsets,
                        stopping(stop));
      });
    }
    // How each part was when it was copied, for the check beside the copy.
    std::vector<struct stat> copied(looksWhole ? run.parts.size() : 0);
    Copier copier;
    int64_t written = 0;
    for (size_t k = 0; k < run.parts.size(); ++k) {
      const auto i = static_cast<int64_t>(k + 1);
      const int before = progress.Position();
      const int after = Progress::At(written + run.sizes[k], run.total, i,
                                     static_cast<int64_t>(run.parts.size()));
      const int64_t size = run.sizes[k];
      if (check &&
          std::find(check->damaged.begin(), check->damaged.end(), i) != check->damaged.end()) {
        // Rebuilt straight into the joined file, where it belongs; hashed from there once it is.
        if (expected.AnyPart() || expected.whole) rebuilding->Wait(tick);
        hashes.Begin(to.file(), written);
        if (::lseek(to.file().fd(), written + size, SEEK_SET) < 0) {
          throw Failure(Action::Write, output, errno);
        }
        host.PartProgress(before, after, size, std::max<int64_t>(size, 1));
        hashes.End(size);
        written += size;
      } else {
        OpenFile part = k == 0 && first.fd() >= 0 ? std::exchange(first, OpenFile())
                                                  : OpenForReading(run.parts[k]);
        const auto changed = [&] {
          return Failure(Action::Merge, firstPart, Problem::PartChanged, {run.parts[k]});
        };
        if (part.Size() != size) throw changed();
        struct stat atStart {};
        if (::fstat(part.fd(), &atStart) != 0) throw Failure(Action::Read, part.path(), errno);
        // Hashed as the copy reads it; a part written to before it is hashed is named below.
        hashes.Begin(part, 0, true);
        const int64_t done = copier.Copy(part, 0, to.file(), size, kPartChunk, [&](int64_t bytes) {
          host.PartProgress(before, after, bytes, std::max<int64_t>(size, 1));
          host.BytesDone(written + bytes, run.total);
          hashes.CopiedUpTo(bytes);
          StopWhenAsked(host, stopped);
        });
        if (done != size || part.Size() != size || HasByteAt(part, size) ||
            !UnchangedSince(atStart, part.fd(), part.path())) {
          throw changed();
        }
        if (looksWhole) copied[k] = atStart;
        if (checked && k < checked->fileOfPart.size()) {
          const par2::FileFound& found = checked->check.files[checked->fileOfPart[k]];
          if (!found.present || !SameState(found.seen, atStart)) throw changed();
        }
        hashes.End(done);
        written += done;
        part.CloseChecked();
      }
      host.BytesDone(written, run.total);
      progress.Set(after);
      tick();
    }
    if (rebuilding) rebuilding->Wait(tick);
    if (checking) {
      waited = true;
      if (damagedBeside()) return checkedBeside;
      // Whole by the set, the parts it read must be the ones copied.
      if (checkedBeside) {
        checked = checkedBeside->par2;
        for (size_t k = 0; k < run.parts.size() && k < checked->fileOfPart.size(); ++k) {
          const par2::FileFound& found = checked->check.files[checked->fileOfPart[k]];
          if (!found.present || !SameState(found.seen, copied[k])) {
            throw Failure(Action::Merge, firstPart, Problem::PartChanged, {run.parts[k]});
          }
        }
      }
    }
    const RangeHasher::Digests digests = hashes.Finish();
    if (digests.changed) {
      throw Failure(Action::Merge, firstPart, Problem::PartChanged, {run.parts[*digests.changed]});
    }
    for (size_t k = 0; k < digests.parts.size(); ++k) {
      if (expected.parts[k] && *expected.parts[k] != digests.parts[k]) {
        throw Failure(Action::Merge, firstPart, Problem::ChecksumPartMismatch,
                      {run.parts[k], expected.path});
      }
    }
    if (digests.whole && *digests.whole != *expected.whole) {
      throw Failure(Action::Merge, firstPart, Problem::ChecksumWholeMismatch,
                    {expected.wholeName, expected.path});
    }
    to.Commit();
    if (options.created) options.created(output);
    if (check) TellRebuilt(*check, options.told);
    progress.Set(100);
    return std::nullopt;
  } catch (const Stopped&) {
    throw;
  } catch (const Failure&) {
    // What the copy met (a part missing or changed, a checksum that differs) may be the
    // damage the set is there to mend; what the set found says first, as where it checks
    // before the copy.
    if (!checking || waited) throw;
    waited = true;
    if (damagedBeside()) return checkedBeside;
    throw;
  }
}

}  // namespace

void MergeFiles(SplitMergeHost& host, std::string firstPart, std::string output,
                const MergeOptions& options) {
  const RunningOperation running;
  // Found damaged beside the copy: joined again, rebuilt, and only then is it done.
  std::optional<RecoveryCheck> damaged = JoinRun(host, firstPart, output, options, std::nullopt);
  if (damaged) JoinRun(host, firstPart, output, options, std::move(damaged));
}

void RepairRun(SplitMergeHost& host, const std::string& firstPart,
               const std::function<void(const std::string&)>& told, int umask,
               const std::function<void(const std::string&)>& created) {
  Progress progress(host);
  const Stopped stopped(Action::Repair, firstPart, Problem::RepairStopped);
  std::optional<RecoveryCheck> check;
  try {
    check = CheckRecoveryOf(firstPart, told, ReadingProgress(host, stopped));
  } catch (const Stopped&) {
    throw;
  } catch (const Failure& failure) {
    throw failure.As(Action::Repair, firstPart);
  }
  if (!check) throw Failure(Action::Repair, firstPart, Problem::NoRecoveryParts);
  if (check->damaged.empty()) {
    if (told) told(Fill(Tr("every part of the run of {q0} is whole"), {firstPart}));
    progress.Set(100);
    return;
  }
  const Run run = RunOfRecovery(*check);
  std::vector<std::unique_ptr<ReplacementFile>> files;
  std::vector<const OpenFile*> into;
  for (int64_t part : check->damaged) {
    files.push_back(std::make_unique<ReplacementFile>(
        check->naming.PartName(part), ReplacementOptions{.mode = run.mode, .umask = umask}));
    into.push_back(&files.back()->file());
  }
  try {
    RebuildFromPar2(*check, check->damaged, into, std::vector<int64_t>(into.size(), 0),
                    ReadingProgress(host, stopped));
  } catch (const Stopped&) {
    throw;
  } catch (const Failure& failure) {
    throw failure.As(Action::Repair, firstPart);
  }
  // A checksum file beside the run has the last word on what a part holds: a set that would
  // write other bytes into a part than it lists (a set of an earlier version of the run) is
  // refused, and the parts stay as they are.
  try {
    const ExpectedChecksums expected = ReadExpectedChecksums(firstPart, run);
    for (size_t d = 0; expected.AnyPart() && d < check->damaged.size(); ++d) {
      const int64_t part = check->damaged[d];
      const std::optional<Digest>& listed = expected.parts[static_cast<size_t>(part - 1)];
      if (!listed) {
        throw Failure(Action::Repair, firstPart, Problem::ChecksumPartNotListed,
                      {check->naming.PartName(part), expected.path, expected.wholeName});
      }
      if (DigestOf(*into[d], expected.kind) != *listed) {
        throw Failure(Action::Repair, firstPart, Problem::ChecksumPartMismatch,
                      {check->naming.PartName(part), expected.path});
      }
    }
  } catch (const Failure& failure) {
    throw failure.As(Action::Repair, firstPart);
  }
  // Root's repair of a user's run gives the parts it makes to the run's owner and group: a
  // part of root's, or of the other user whose part it replaces, would block the owner's
  // merges and stay damaged for them.
  gid_t group = 0;
  bool grouped = false;
  for (const struct stat& part : run.files) {
    if (part.st_ino != 0 && !grouped) {
      group = part.st_gid;
      grouped = true;
    }
  }
  for (auto& file : files) {
    if (::geteuid() == 0 &&
        ::fchown(file->file().fd(), check->owner, grouped ? group : static_cast<gid_t>(-1)) != 0) {
      throw Failure(Action::Write, file->file().path(), errno);
    }
    file->Commit();
    if (created) created(file->file().path());
  }
  TellRebuilt(*check, told);
  progress.Set(100);
}

}  // namespace quarvel
