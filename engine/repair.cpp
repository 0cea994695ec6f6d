// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/examinerun.h"
#include "engine/failure.h"
#include "engine/operation.h"
#include "engine/par2run.h"
#include "engine/replacement.h"
#include "engine/splitmerge.h"
#include "engine/translate.h"

namespace quarvel {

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
