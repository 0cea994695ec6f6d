// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "engine/checksum.h"
#include "engine/copier.h"
#include "engine/examinerun.h"
#include "engine/failure.h"
#include "engine/openfile.h"
#include "engine/operation.h"
#include "engine/par2run.h"
#include "engine/replacement.h"
#include "engine/splitmerge.h"

namespace quarvel {
namespace {

// Joins the run of firstPart into output, rebuilding the parts that `known` found damaged.
// Without it, a run beside a set whose parts are all there, as long as a split writes them
// (most likely whole), is copied while the set checks it, on a thread of its own; where
// that finds parts damaged, nothing is committed and the check is given back, for the
// merge to be done again from it.
std::optional<RecoveryCheck> JoinRun(SplitMergeHost& host, const std::string& firstPart,
                                     const std::string& output, const MergeOptions& options,
                                     std::optional<RecoveryCheck> known, int64_t& rebuilt) {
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
  const Par2FilesFound setFiles = Par2FilesBeside(firstPart);
  if (!known && !setFiles.files.empty()) {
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
      checkedBeside = CheckRecoveryOf(firstPart, notices, stopping(stop), &setFiles);
    });
  } else {
    check =
        known ? std::move(known)
              : CheckRecoveryOf(firstPart, options.told, ReadingProgress(host, stopped), &setFiles);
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
      std::vector<std::string> checks = setFiles.files;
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
    CopyHashes hashes(expected.AnyPart(), expected.whole.has_value(), expected.kind, run.total);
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
    // Whether the set read part k as the copy found it, where the set describes it.
    const auto asTheSetReadIt = [&](size_t k, const struct stat& state) {
      if (k >= checked->fileOfPart.size()) return true;
      const par2::FileFound& found = checked->check.files[checked->fileOfPart[k]];
      return found.present && SameState(found.seen, state);
    };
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
        if (checked && !asTheSetReadIt(k, atStart)) throw changed();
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
        for (size_t k = 0; k < run.parts.size(); ++k) {
          if (!asTheSetReadIt(k, copied[k])) {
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
    rebuilt = check ? static_cast<int64_t>(check->damaged.size()) : 0;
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

int64_t MergeFiles(SplitMergeHost& host, std::string firstPart, std::string output,
                   const MergeOptions& options) {
  const RunningOperation running;
  // Found damaged beside the copy: joined again, rebuilt, and only then is it done.
  int64_t rebuilt = 0;
  std::optional<RecoveryCheck> damaged =
      JoinRun(host, firstPart, output, options, std::nullopt, rebuilt);
  if (damaged) JoinRun(host, firstPart, output, options, std::move(damaged), rebuilt);
  return rebuilt;
}

}  // namespace quarvel
