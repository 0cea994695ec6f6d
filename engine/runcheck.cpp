// SPDX-License-Identifier: MIT
#include "engine/runcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine/checksum.h"
#include "engine/earlieroutput.h"
#include "engine/examinerun.h"
#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/par2run.h"
#include "engine/recovery.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

// Hashes a file as it streams by, telling the host of each chunk.
class Reader {
 public:
  // One Reader serves the whole run, so the bytes done add up from part to part against a total
  // measured beforehand.
  Reader(SplitMergeHost& host, int64_t total) : host_(host), total_(total) {}
  // The part's digest, the whole file's hash fed the same bytes.
  Digest Read(const std::string& path, DigestKind kind, Hasher* whole) {
    OpenFile file = OpenForReading(path);
    Hasher hasher(kind);
    for (;;) {
      ssize_t n;
      // A read broken off by a signal is tried again; only other errors end the check.
      do n = ::read(file.fd(), buffer_.data(), buffer_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) throw Failure(Action::Read, path, errno);
      if (n == 0) break;
      hasher.Update(buffer_.data(), static_cast<size_t>(n));
      if (whole) whole->Update(buffer_.data(), static_cast<size_t>(n));
      done_ += n;
      host_.BytesDone(done_, total_);
      // A run of empty parts has a total of 0, which must not be divided by.
      if (total_ > 0)
        host_.SetProgressPosition(
            static_cast<int>(100.0 * static_cast<double>(done_) / static_cast<double>(total_)));
      // Looked at after each chunk of at most 1 MiB, so that a stop need not wait for the end of a
      // large part.
      if (StopAsked(host_)) throw Stopped(Action::Check, path, Problem::CheckStopped);
    }
    return hasher.Final();
  }

 private:
  SplitMergeHost& host_;
  int64_t total_;
  int64_t done_ = 0;
  std::vector<char> buffer_ = std::vector<char>(size_t{1} << 20);
};

// Nothing means that no recovery data gave an answer, and the checksum file must decide; Damaged
// means that the reasons have been told already.
enum class Verdict { Nothing, Whole, Damaged };

// The run against its recovery parts, where it has any: each damaged part told.
Verdict CheckAgainstRecovery(SplitMergeHost& host, const std::string& firstPart,
                             const RunNaming& naming, uid_t owner,
                             const std::function<void(const std::string&)>& told) {
  std::vector<std::string> notices;
  std::optional<RecoveryCheck> check;
  try {
    // The progress callback is also the way to stop: what it throws leaves through CheckWithPar2.
    check = CheckWithPar2(naming, owner, notices, [&](uint64_t done, uint64_t total) {
      host.BytesDone(static_cast<int64_t>(done), static_cast<int64_t>(total));
      if (StopAsked(host)) throw Stopped(Action::Check, firstPart, Problem::CheckStopped);
    });
  } catch (const Stopped&) {
    // Caught ahead of Failure, so that a stop goes out unchanged and is never told as damage.
    throw;
  } catch (const Failure& failure) {
    for (const std::string& notice : notices) told(notice);
    // Too much damage to rebuild is a result of the check, told as a line; any other failure means
    // the check could not be made, and is thrown. The notices gathered until then are told in both
    // cases.
    if (failure.problem() != Problem::TooManyDamaged) throw failure.As(Action::Check, firstPart);
    told(failure.As(Action::Check, firstPart).what());
    return Verdict::Damaged;
  }
  for (const std::string& notice : notices) told(notice);
  if (!check) return Verdict::Nothing;
  for (const std::string& line : check->damageNames) told(line);
  // A part above those they describe is none of their split's: a merge refuses the run.
  if (const std::optional<std::string> beyond = PartBeyond(check->naming, check->run.parts)) {
    told(Fill(Tr("{q0} follows the last part that the recovery parts describe"), {*beyond}));
    return Verdict::Damaged;
  }
  if (check->damaged.empty()) return Verdict::Whole;
  told(Fill(Tr("the run of {q0} is damaged ({1} of its {2} parts); the recovery parts can "
               "rebuild them (quarvel --repair)"),
            {firstPart, std::to_string(check->damaged.size()), std::to_string(check->run.parts)}));
  return Verdict::Damaged;
}

}  // namespace

bool CheckRun(SplitMergeHost& host, const std::string& firstPart,
              const std::function<void(const std::string&)>& told) {
  const RunningOperation running;
  host.SetProgressPosition(0);
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  if (!naming) throw Failure(Action::Check, firstPart, EINVAL);
  struct stat first {};
  // A missing first part does not end the check here: recovery parts or a checksum file may still
  // tell what the run lacks.
  const bool there = ::lstat(firstPart.c_str(), &first) == 0;
  try {
    if (there) CheckSplitFinished(firstPart, first);
    CheckRunStartsHere(firstPart);
  } catch (const Failure& failure) {
    throw failure.As(Action::Check, firstPart);
  }
  // The owner every part is held to below; with no first part to take it from, the user running
  // the check.
  const uid_t owner = there ? first.st_uid : ::geteuid();

  const Verdict recovered = CheckAgainstRecovery(host, firstPart, *naming, owner, told);
  if (recovered == Verdict::Damaged) return false;

  // Read even when the recovery parts found the run whole: where both exist, both must hold.
  const std::optional<RunChecksums> listed =
      ReadRunChecksums(firstPart, *naming, owner, Action::Check);
  if (!listed) {
    host.SetProgressPosition(100);
    if (recovered == Verdict::Whole) {
      told(Fill(Tr("the run of {q0} is whole: its parts checked against its recovery parts"),
                {firstPart}));
      return true;
    }
    // With no first part, checksum file or recovery data there is no run to speak of, so this is
    // an error and not a verdict.
    if (!there) throw Failure(Action::Open, firstPart, ENOENT);
    told(Fill(Tr("the run of {q0} has neither a checksum file nor recovery parts to check its "
                 "parts against"),
              {firstPart}));
    return false;
  }
  // The parts the file lists, and those that follow the first for as long as they exist: a
  // merge would join those too. The first is checked whatever the file lists.
  std::set<int64_t> numbers{1};
  for (const auto& [number, digest] : listed->parts) numbers.insert(number);
  // Ends at the first name that is missing or a folder. With 1, 2 and 5 listed and 1, 2 and 3 on
  // the disk, the set becomes 1, 2, 3 and 5.
  for (int64_t k = 1;; ++k) {
    struct stat st {};
    if (::stat(naming->PartName(k).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) break;
    numbers.insert(k);
  }
  // The set is ordered, so this is the highest number, not the count: 5 for parts 1, 2, 3 and 5.
  const int64_t last = *numbers.rbegin();
  // A firstSize of -1 stands for a first part that is missing or not a regular file; sizes are
  // then not compared.
  int64_t total = 0, firstSize = -1;
  for (const int64_t k : numbers) {
    struct stat st {};
    if (::stat(naming->PartName(k).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Only for the progress shown: sparse parts may claim more than adds up.
      if (__builtin_add_overflow(total, st.st_size, &total)) total = INT64_MAX;
      if (k == 1) firstSize = st.st_size;
    }
  }
  Reader reader(host, total);
  std::optional<Hasher> whole;
  if (listed->whole) whole.emplace(listed->kind);
  int64_t damaged = 0;
  int64_t expected = 1;  // where a gap shows
  for (const int64_t k : numbers) {
    const std::string part = naming->PartName(k);
    // Every fault of a single part goes through here, so the count and the dropped whole-file hash
    // stay in step.
    const auto bad = [&](const std::string& why) {
      told(Fill(Tr("part {q0}: {1}"), {part, why}));
      ++damaged;
      whole.reset();  // the joined bytes are no longer the file's
    };
    if (k != expected++) whole.reset();  // parts missing in between: no whole file
    expected = k + 1;
    struct stat link {
    }, st{};
    // A link whose target is gone passes this look and is told as not a regular file by the next.
    if (::lstat(part.c_str(), &link) != 0) {
      bad(Tr("missing"));
      continue;
    }
    if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      bad(Tr("not a regular file"));
      continue;
    }
    // Both the link and the file it leads to must belong to the run's owner.
    if (link.st_uid != owner || st.st_uid != owner) {
      bad(Tr("another user's"));
      continue;
    }
    const auto entry = listed->parts.find(k);
    // Parts are read in ascending order, as the whole-file hash needs; once that hash is dropped,
    // the later parts are still checked one by one.
    const Digest digest = reader.Read(part, listed->kind, whole ? &*whole : nullptr);
    if (entry == listed->parts.end()) {
      // A part without its own entry is bad only where the file gives no checksum of the joined
      // bytes either.
      if (!listed->whole) bad(Fill(Tr("not listed in {q0}"), {listed->path}));
    } else if (entry->second != digest) {
      // Sizes only choose the wording, once the digest differs. With a first part of 100 bytes, a
      // part of 120 is longer and a middle one of 60 is cut short; a last part of 40 may rightly
      // be smaller, so it is told as changed.
      bad(firstSize >= 0 && st.st_size > firstSize ? Tr("longer than its split wrote it")
          : k < last && st.st_size < firstSize
              ? Tr("cut short")
              : Tr("changed since its split (its checksum differs)"));
    }
  }
  // A part after a gap, or a link to a device after the last: a merge refuses the run.
  if (const std::optional<std::string> beyond = PartBeyond(*naming, last)) {
    told(Fill(Tr("part {q0}: {1}"), {*beyond, Tr("after the run's last part")}));
    ++damaged;
  }
  // Parts refused unread were counted in the total, so the position may still be short of the end.
  host.SetProgressPosition(100);
  // The joined hash exists only where the file lists a whole-file checksum, which makes reading
  // that checksum here valid.
  if (damaged == 0 && whole && whole->Final() != *listed->whole) {
    told(Fill(Tr("the run of {q0} is damaged: the joined parts do not match the checksum of {q1} "
                 "in {q2}"),
              {firstPart, FileNameOf(naming->stem), listed->path}));
    return false;
  }
  if (damaged > 0) {
    // Damage found by the recovery parts returned earlier, so here they either found the run whole
    // or gave no answer.
    told(Fill(recovered == Verdict::Whole
                  ? Tr("the run of {q0} is damaged ({1} of its {2} parts do not match {q3})")
                  : Tr("the run of {q0} is damaged ({1} of its {2} parts), and it has no "
                       "recovery parts to rebuild them"),
              {firstPart, std::to_string(damaged), std::to_string(last), listed->path}));
    return false;
  }
  told(Fill(Tr("the run of {q0} is whole: {1} parts checked against {q2}"),
            {firstPart, std::to_string(last), listed->path}));
  return true;
}

}  // namespace quarvel
