// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/checksum.h"
#include "engine/copier.h"
#include "engine/examinerun.h"
#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/operation.h"
#include "engine/par2run.h"
#include "engine/stream.h"

namespace quarvel {
namespace {

// How much of a part is read at once to check it before it is sent.
constexpr size_t kCheckChunk = size_t{1} << 20;

// A file of no name for the parts rebuilt from the recovery set: beside the run where its
// folder can be written (the disk that holds the parts has room for them), else in TMPDIR
// (a disc or a read-only share holds the run). Gone with the process, however it ends.
OpenFile ScratchFile(const std::string& folder) {
  const char* tmp = std::getenv("TMPDIR");
  const std::vector<std::string> folders = {folder, tmp && *tmp ? tmp : "/tmp"};
  int error = 0;
  for (const std::string& at : folders) {
    int fd = RetryOpen(at.c_str(), O_TMPFILE | O_RDWR | O_EXCL, 0600);
    if (fd >= 0) return OpenFile(fd, at);
    error = errno;
    // Where the file system has no unnamed files: a name nothing had, removed at once.
    std::string name = at + "/.quarvel-rebuilt-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return OpenFile(fd, at);
    }
  }
  throw Failure(Action::Create, folders.back(), error);
}

}  // namespace

int64_t MergeToStream(SplitMergeHost& host, const std::string& firstPart, int output,
                      const MergeOptions& options) {
  const RunningOperation running;
  Progress progress(host);
  const Stopped stopped(Action::Merge, firstPart, Problem::StreamMergeStopped);
  const auto tick = [&] {
    host.ProcessPendingEvents();
    StopWhenAsked(host, stopped);
  };
  // Its own descriptor, which the copy may move along: the process's stays as it was.
  OpenFile out(::fcntl(output, F_DUPFD_CLOEXEC, 3), kStandardStream);
  struct stat outFile {};
  if (out.fd() < 0 || ::fstat(out.fd(), &outFile) != 0) {
    throw Failure(Action::Write, kStandardStream, errno);
  }
  const Par2FilesFound setFiles = Par2FilesBeside(firstPart);
  // Also where there is no set: it looks for what an unfinished split left.
  std::optional<RecoveryCheck> check =
      CheckRecoveryOf(firstPart, options.told, ReadingProgress(host, stopped), &setFiles);
  const std::shared_ptr<const Par2Run> checked = check ? check->par2 : nullptr;
  if (check && check->damaged.empty()) check.reset();
  Run run;
  OpenFile first;
  if (check) {
    run = RunOfRecovery(*check);
  } else {
    first = OpenForReading(firstPart);
    run = ExamineRun(firstPart, first.Size());
  }
  const ExpectedChecksums expected = ReadExpectedChecksums(firstPart, run);
  // Standard output sent to one of the parts, or to what checks them, would overwrite what
  // it is made of.
  if (S_ISREG(outFile.st_mode)) {
    for (size_t k = 0; k < run.parts.size(); ++k) {
      struct stat part {};
      if (::stat(run.parts[k].c_str(), &part) == 0 && SameFile(part, outFile)) {
        throw Failure(Action::MergeInto, kStandardStream, Problem::OutputIsAPart);
      }
    }
    std::vector<std::string> checks = setFiles.files;
    if (checked) checks.insert(checks.end(), checked->set.read.begin(), checked->set.read.end());
    if (!expected.path.empty()) checks.push_back(expected.path);
    for (const std::string& path : checks) {
      struct stat file {};
      if (::stat(path.c_str(), &file) == 0 && SameFile(file, outFile)) {
        throw Failure(Action::MergeInto, kStandardStream, Problem::OutputChecksTheRun, {path});
      }
    }
  }
  // The damaged parts rebuilt before anything goes out, one after the other in a file of
  // their own: at scratchAt[k] for part k + 1.
  OpenFile scratch;
  std::vector<int64_t> scratchAt(run.parts.size(), -1);
  if (check) {
    scratch = ScratchFile(FolderOf(firstPart));
    std::vector<int64_t> offsets;
    int64_t at = 0;
    for (const int64_t part : check->damaged) {
      offsets.push_back(at);
      scratchAt[static_cast<size_t>(part - 1)] = at;
      at += run.sizes[static_cast<size_t>(part - 1)];
    }
    RebuildFromPar2(*check, check->damaged,
                    std::vector<const OpenFile*>(check->damaged.size(), &scratch), offsets,
                    ReadingProgress(host, stopped));
  }
  // Whether the set read part k as it is now, where the set describes it.
  const auto asTheSetReadIt = [&](size_t k, const struct stat& state) {
    if (!checked || k >= checked->fileOfPart.size()) return true;
    const par2::FileFound& found = checked->check.files[checked->fileOfPart[k]];
    return found.present && SameState(found.seen, state);
  };
  std::optional<Hasher> whole;
  if (expected.whole) whole.emplace(DigestKind::Sha256);
  const std::unique_ptr<char[]> buffer(new char[kCheckChunk]);
  Copier copier;
  int64_t sent = 0;
  bool sending = false;  // the copier's count is part of what went out
  try {
    for (size_t k = 0; k < run.parts.size(); ++k) {
      tick();
      const int64_t size = run.sizes[k];
      const auto changed = [&] {
        return Failure(Action::Merge, firstPart, Problem::PartChanged, {run.parts[k]});
      };
      OpenFile part;
      const OpenFile* from = &scratch;
      const int64_t at = std::max<int64_t>(scratchAt[k], 0);
      struct stat atStart {};
      if (scratchAt[k] < 0) {
        part = k == 0 && first.fd() >= 0 ? std::exchange(first, OpenFile())
                                         : OpenForReading(run.parts[k]);
        if (::fstat(part.fd(), &atStart) != 0) throw Failure(Action::Read, part.path(), errno);
        if (atStart.st_size != size || !asTheSetReadIt(k, atStart)) throw changed();
        from = &part;
      }
      // Read once before it is sent, against its own line and towards the whole file's.
      if (expected.parts[k] || whole) {
        Hasher own(expected.kind);
        for (int64_t done = 0; done < size;) {
          const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, kCheckChunk));
          const size_t got = ReadAt(*from, buffer.get(), want, at + done);
          if (got != want) throw changed();
          own.Update(buffer.get(), got);
          if (whole) whole->Update(buffer.get(), got);
          done += static_cast<int64_t>(got);
          StopWhenAsked(host, stopped);
        }
        if (expected.parts[k] && own.Final() != *expected.parts[k]) {
          throw Failure(Action::Merge, firstPart, Problem::ChecksumPartMismatch,
                        {run.parts[k], expected.path});
        }
      }
      sending = true;
      const int64_t done = copier.Copy(*from, at, out, size, kPartChunk, [&](int64_t bytes) {
        host.BytesDone(sent + bytes, run.total);
        StopWhenAsked(host, stopped);
      });
      sending = false;
      sent += done;
      // What went out is what was checked only if the part was not written to meanwhile.
      if (done != size || (part.fd() >= 0 && !UnchangedSince(atStart, part.fd(), part.path()))) {
        throw changed();
      }
      host.BytesDone(sent, run.total);
      progress.Set(Progress::At(sent, run.total, static_cast<int64_t>(k + 1),
                                static_cast<int64_t>(run.parts.size())));
    }
    if (whole && whole->Final() != *expected.whole) {
      throw Failure(Action::Merge, firstPart, Problem::ChecksumWholeMismatch,
                    {expected.wholeName, expected.path});
    }
  } catch (const Failure& failure) {
    const int64_t gone = sent + (sending ? copier.LastCopied() : 0);
    if (gone == 0) throw;
    // Whoever reads the stream has part of a file, and must know it.
    const std::vector<std::string> said = {FormatInt64(gone), WithReason(failure)};
    if (dynamic_cast<const Stopped*>(&failure)) {
      throw Stopped(Action::Merge, firstPart, Problem::OutputCutShort, said);
    }
    throw Failure(Action::Merge, firstPart, Problem::OutputCutShort, said);
  }
  if (check) TellRebuilt(*check, options.told);
  progress.Set(100);
  return check ? static_cast<int64_t>(check->damaged.size()) : 0;
}

}  // namespace quarvel
