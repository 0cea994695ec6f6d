// SPDX-License-Identifier: MIT
#include "engine/splitmerge.h"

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
#include "engine/par2create.h"
#include "engine/par2run.h"
#include "engine/recovery.h"
#include "engine/replacement.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

// The position an operation shows, kept here: the host only draws it. It follows the bytes
// done over the whole operation (the parts done, where there are no bytes), so that it moves
// evenly however many parts there are.
class Progress {
 public:
  explicit Progress(SplitMergeHost& host) : host_(host) { Set(0); }
  int Position() const { return position_; }
  // The position once `bytes` of `total` (or `parts` of `count`) are done.
  static int At(int64_t bytes, int64_t total, int64_t parts, int64_t count) {
    const double done = total > 0   ? static_cast<double>(bytes) / static_cast<double>(total)
                        : count > 0 ? static_cast<double>(parts) / static_cast<double>(count)
                                    : 1.0;
    return static_cast<int>(std::clamp(100.0 * done, 0.0, 100.0));
  }
  void Set(int position) {
    position_ = position;
    host_.SetProgressPosition(position_);
  }

 private:
  SplitMergeHost& host_;
  int position_ = 0;
};

void StopWhenAsked(SplitMergeHost& host, const Stopped& stopped) {
  if (StopAsked(host)) throw stopped;
}

// Lock-free, for a signal handler.
std::atomic<int> operationsRunning{0};
std::atomic<bool> stopAll{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Parts of no size for a source that has bytes would never end.
void CheckSplitSize(const std::string& source, int64_t size, int64_t splitSize) {
  if (size > 0 && splitSize <= 0) {
    throw Failure(Action::Split, source, Problem::SplitSizeBelowOne, {FormatInt64(splitSize)});
  }
}

// Whether the file has a byte at `offset`. The size a file system gives is only what it
// said then: a file that grew since, or one whose size reads short (as under /proc), still
// has bytes past it.
bool HasByteAt(const OpenFile& file, int64_t offset) {
  char probe;
  ssize_t n;
  do n = ::pread(file.fd(), &probe, 1, offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw Failure(Action::Read, file.path(), errno);
  return n > 0;
}

void CheckNothingLeftBehind(const OpenFile& from, int64_t copied, int64_t parts,
                            int64_t splitSize) {
  if (HasByteAt(from, copied)) {
    throw Failure(Action::Split, from.path(), Problem::SourceGrew,
                  {FormatInt64(parts), FormatInt64(splitSize)});
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every name the split is to write, as it finds them before it writes any: what it would
// refuse at a name (a link, a folder, anything but a file) is refused now, with the parts
// before it still as they were; and so is the source itself under one of the names, or one
// file under two of them, where a later part would overwrite what an earlier one wrote.
// Returns the names of the parts there already (a file each): what the split will write over.
// The recovery set's files are checked too; an earlier one is moved aside with the earlier
// output, and any other refuses the split before this.
std::vector<std::string> CheckNamesToWrite(const std::string& source, const RunNaming& naming,
                                           int64_t parts, const std::vector<std::string>& setNames,
                                           const struct stat& sourceFile) {
  std::map<std::pair<dev_t, ino_t>, std::string> linked;
  std::vector<std::string> existing;
  // Whether the name is there.
  const auto check = [&](const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) throw Failure(Action::Create, name, ELOOP);
    if (S_ISDIR(st.st_mode)) throw Failure(Action::Create, name, EISDIR);
    if (!S_ISREG(st.st_mode)) throw Failure(Action::Create, name, Problem::NotRegular);
    if (SameFile(st, sourceFile)) {
      throw Failure(Action::Split, source, Problem::SourceUnderPartName, {name});
    }
    if (st.st_nlink < 2) return true;
    const auto [earlier, added] = linked.emplace(std::pair{st.st_dev, st.st_ino}, name);
    if (!added) {
      throw Failure(Action::Split, source, Problem::OneFileUnderTwoNames, {earlier->second, name});
    }
    return true;
  };
  check(UnfinishedSplitMarker(naming.stem));
  for (int64_t k = 1; k <= parts; ++k) {
    if (check(naming.PartName(k))) existing.push_back(naming.PartName(k));
  }
  for (const std::string& name : setNames) check(name);
  return existing;
}

void WriteChecksumFile(const RunNaming& naming, ChecksumFile kind, const std::vector<Digest>& parts,
                       const std::optional<Digest>& whole, mode_t mode, int umask) {
  std::string text;
  if (kind == ChecksumFile::Sfv) {
    text = "; " + FileNameOf(naming.stem) + ", split by Quarvel into " +
           std::to_string(parts.size()) + " parts\n";
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string name = FileNameOf(naming.PartName(static_cast<int64_t>(k + 1)));
    if (kind == ChecksumFile::Sfv) {
      const std::optional<std::string> line = SfvLine(parts[k], name);
      if (!line) throw Failure(Action::Split, naming.stem, Problem::SfvCannotName, {name});
      text += *line;
    } else {
      text += ChecksumLine(parts[k], name);
    }
  }
  if (kind == ChecksumFile::Sha256) text += ChecksumLine(*whole, FileNameOf(naming.stem));
  ReplacementFile file(ChecksumFileName(naming.stem, kind), {.mode = mode, .umask = umask});
  WriteAll(file.file(), text);
  file.Commit();
}

// The marker, still open: held, its lock tells a later split of the file that this one runs.
OpenFile WriteUnfinishedMarker(const std::string& stem, const std::string& cause, mode_t mode,
                               int umask) {
  std::string line = cause;
  std::replace(line.begin(), line.end(), '\n', ' ');
  OpenFile marker = OpenForCreating(UnfinishedSplitMarker(stem), mode, umask);
  WriteAll(marker, kUnfinishedText + line + (line.empty() ? "" : "\n"));
  return marker;
}

// Hashes what is copied, as it is copied: the parts one by one and all of it. The bytes are
// read where they were copied from, whose pages are warm, rather than where they went: on
// tmpfs a read of pages just written makes the copy wait for the kernel's page lists.
class CopyHashes {
 public:
  CopyHashes(bool parts, bool whole, DigestKind kind = DigestKind::Sha256) {
    if (parts || whole) hasher_.emplace(parts, whole, kind);
  }
  // The part's bytes start at `offset` in `file`; see RangeHasher for `watched`.
  void Begin(const OpenFile& file, int64_t offset, bool watched = false) {
    offset_ = offset;
    handed_ = 0;
    if (hasher_) hasher_->BeginPart(file.fd(), file.path(), watched);
  }
  // The part's bytes up to `copied` are in the file.
  void CopiedUpTo(int64_t copied) {
    if (hasher_) hasher_->Add(offset_ + handed_, copied - handed_);
    handed_ = copied;
  }
  void End(int64_t copied) {
    CopiedUpTo(copied);
    if (hasher_) hasher_->EndPart();
  }
  RangeHasher::Digests Finish() { return hasher_ ? hasher_->Finish() : RangeHasher::Digests(); }

 private:
  std::optional<RangeHasher> hasher_;
  int64_t offset_ = 0, handed_ = 0;
};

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

// The longest name a split writes must fit the folder's file system, or the split would stop
// at the first part whose number makes it too long, with the parts before it written.
void CheckNamesFit(const RunNaming& naming, int64_t parts, const std::string& checksumFile,
                   const std::vector<std::string>& setNames) {
  const std::string& stem = naming.stem;
  const std::string folder = FolderOf(stem);
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t maxName = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  std::vector<std::string> longest = {naming.PartName(std::max<int64_t>(parts, 1)),
                                      UnfinishedSplitMarker(stem)};
  if (!checksumFile.empty()) longest.push_back(checksumFile);
  if (!setNames.empty()) longest.push_back(setNames.back());
  for (const std::string& name : longest) {
    if (FileNameOf(name).size() > maxName) {
      throw Failure(Action::Create, name, ENAMETOOLONG);
    }
  }
}

}  // namespace

// A run that its split's marker is still beside was not finished: its last parts may be
// missing, short or an earlier run's. Only a marker of the parts' owner counts; anyone may
// put a file in a shared folder.
bool StopRunningOperation() noexcept {
  if (operationsRunning.load() == 0) return false;
  return !stopAll.exchange(true);
}

bool StopAsked(SplitMergeHost& host) { return host.StopRequested() || stopAll.load(); }

RunningOperation::RunningOperation() { ++operationsRunning; }

RunningOperation::~RunningOperation() { --operationsRunning; }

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

void SplitFile(SplitMergeHost& host, std::string source, int64_t splitSize, SplitOptions options) {
  const RunningOperation running;
  Progress progress(host);
  OpenFile from = OpenForReading(source);
  const int64_t asked = std::max<int64_t>(options.parts, 1);
  const bool writeChecksum = options.checksum != ChecksumFile::None;
  const std::string stem = options.partsStem.empty() ? source : options.partsStem;
  const RunNaming naming = options.numbered ? RunNaming{stem, ".", 3} : RunNaming{stem, "._", 1};
  const int64_t size = from.Size();
  CheckSplitSize(source, size, splitSize);
  // Parts as private as their source, as cp makes a copy.
  struct stat sourceFile {};
  if (::fstat(from.fd(), &sourceFile) != 0) throw Failure(Action::Read, source, errno);
  const mode_t mode = sourceFile.st_mode & 0777;
  // Read once, not for every part.
  const int umask = options.umask >= 0 ? options.umask : static_cast<int>(CurrentUmask());
  // As many parts as asked, and more where the file needs them: the number of parts a
  // window can show has a limit, a file's size has none.
  const int64_t parts = std::max<int64_t>(asked, size == 0 ? 0 : (size - 1) / splitSize + 1);
  // Each part one input slice of the PAR 2.0 set, of which the format has 32,768.
  if (options.recovery > 0 && parts > static_cast<int64_t>(par2::kMostInputSlices)) {
    throw Failure(Action::Split, source, Problem::TooManyPartsForRecovery,
                  {FormatInt64(static_cast<int64_t>(par2::kMostInputSlices))});
  }
  const std::vector<std::string> setNames = options.recovery > 0
                                                ? par2::RecoverySetNames(stem, options.recovery)
                                                : std::vector<std::string>();
  CheckNamesFit(naming, parts, ChecksumFileName(stem, options.checksum), setNames);
  if (options.checksum == ChecksumFile::Sfv && !SfvLine({}, FileNameOf(naming.PartName(1)))) {
    throw Failure(Action::Split, source, Problem::SfvCannotName, {FileNameOf(naming.PartName(1))});
  }
  const EarlierOutput earlier =
      LookAtEarlierOutput(source, naming, parts, options.checksum, setNames, sourceFile);
  std::vector<std::string> overwritten =
      CheckNamesToWrite(source, naming, parts, setNames, sourceFile);
  CopyHashes hashes(writeChecksum, options.checksum == ChecksumFile::Sha256,
                    options.checksum == ChecksumFile::Sfv ? DigestKind::Crc32 : DigestKind::Sha256);
  std::vector<std::string> setWritten;  // the recovery set, once it is in place
  Copier copier;
  int64_t offset = 0;
  const Stopped stopped(Action::Split, source, Problem::SplitStopped);
  int64_t written = 0;  // parts of this run that exist, to be removed if it is stopped
  // An earlier run under the same names stays whole until the new one is: its files are
  // moved aside before anything is written, put back where the split is stopped or fails,
  // and removed only once it is done.
  EarlierFilesAside aside;
  aside.Move(earlier.leftOver, true);
  aside.Move(overwritten, false);
  const std::set<std::string> inPlace = [&] {
    std::set<std::string> names;
    for (const std::string& name : overwritten) {
      if (!aside.Holds(name)) names.insert(name);
    }
    return names;
  }();
  overwritten = {};
  // Written before the first part is touched and removed after the last step: whatever ends
  // the split in between (a signal, a full disk, the machine going down), the run it leaves
  // is not joined. The parts themselves stay as other tools join them.
  OpenFile markerHeld;
  try {
    markerHeld = WriteUnfinishedMarker(stem, "", mode, umask);
    // A merge counts only a marker of the parts' owner: where root writes over another
    // user's parts, the marker is theirs too.
    struct stat owner {};
    if (::geteuid() == 0 && !inPlace.empty() && ::lstat(inPlace.begin()->c_str(), &owner) == 0 &&
        owner.st_uid != 0 &&
        ::lchown(UnfinishedSplitMarker(stem).c_str(), owner.st_uid, owner.st_gid) != 0) {
      throw Failure(Action::Create, UnfinishedSplitMarker(stem), errno);
    }
  } catch (const Failure& failure) {
    // Not one that another split of the file, started since, holds.
    if (failure.problem() != Problem::Locked) ::unlink(UnfinishedSplitMarker(stem).c_str());
    aside.PutBack();
    throw;
  }
  const auto create = [&](int64_t k) { return OpenForCreating(naming.PartName(k), mode, umask); };
  // The new run's files go, and the earlier one comes back. A file written over in place
  // (another user's, which only root writes) is not the split's to remove: it stays, and so
  // does the marker, which keeps the run it is now part of from being joined.
  const auto abandon = [&] {
    bool mixed = false;
    const auto drop = [&](const std::string& name) {
      if (inPlace.count(name) > 0) {
        mixed = true;
      } else {
        ::unlink(name.c_str());
      }
    };
    for (int64_t i = 1; i <= written; ++i) drop(naming.PartName(i));
    for (const std::string& name : setWritten) drop(name);
    markerHeld = OpenFile();
    if (!mixed) ::unlink(UnfinishedSplitMarker(stem).c_str());
    aside.PutBack();  // an earlier split's marker too, where it had one
  };
  try {
    for (int64_t i = 1; i <= parts; ++i) {
      const int before = progress.Position();
      const int after =
          Progress::At(splitSize > size - offset ? size : offset + splitSize, size, i, parts);
      host.ProcessPendingEvents();
      StopWhenAsked(host, stopped);
      OpenFile part = create(i);
      written = i;
      int64_t copied = 0;
      hashes.Begin(from, offset);
      if (splitSize > 0) {
        const int64_t expected = std::clamp<int64_t>(size - offset, 1, splitSize);
        copied = copier.Copy(from, offset, part, splitSize, kPartChunk, [&](int64_t done) {
          host.PartProgress(before, after, done, expected);
          host.BytesDone(offset + done, size);
          hashes.CopiedUpTo(done);
          StopWhenAsked(host, stopped);
        });
        offset += copied;
      }
      hashes.End(copied);
      part.CloseChecked();
      host.BytesDone(offset, size);
      progress.Set(after);
      if (options.created) options.created(naming.PartName(i));
    }
    CheckNothingLeftBehind(from, offset, parts, splitSize);
    // A source cut short while it was read gave parts that are neither the old file nor the
    // new one.
    if (offset < size) {
      throw Failure(Action::Split, source, Problem::SourceShrank,
                    {FormatInt64(size), FormatInt64(offset)});
    }
    // The checksums are of the source's bytes as the hasher read them, after the copy: a
    // source written to meanwhile gave parts that may not match them, or match bytes the
    // file never held all at once.
    const RangeHasher::Digests digests = hashes.Finish();
    if (!UnchangedSince(sourceFile, from.fd(), source)) {
      throw Failure(Action::Split, source, Problem::SourceChanged);
    }
    from.CloseChecked();
    if (writeChecksum) {
      WriteChecksumFile(naming, options.checksum, digests.parts, digests.whole, mode, umask);
      if (options.created) options.created(ChecksumFileName(stem, options.checksum));
    }
    if (options.recovery > 0 && size > 0) {
      // Made from the parts just written, still in memory: each is one input slice.
      std::vector<std::string> partNames;
      for (int64_t i = 1; i <= parts; ++i) partNames.push_back(naming.PartName(i));
      par2::SetOptions set;
      set.mode = mode;
      set.umask = umask;
      set.progress = [&](uint64_t, uint64_t) {
        host.ProcessPendingEvents();
        StopWhenAsked(host, stopped);
      };
      setWritten = par2::WriteRecoverySet(partNames, stem, options.recovery, set);
      for (const std::string& name : setWritten) {
        if (options.created) options.created(name);
      }
    }
  } catch (const Stopped&) {
    // Parts that a merge would join as if they were the whole file; with them gone, the
    // marker guards nothing.
    abandon();
    throw;
  } catch (const Failure& failure) {
    // Where the split replaced an earlier run, that run is what the user had: it comes
    // back whole. Otherwise the parts stay, for the user to look at; the marker keeps a
    // merge from joining them and tells it why.
    if (!aside.empty() || !inPlace.empty()) {
      abandon();
      throw;
    }
    try {
      markerHeld = OpenFile();
      WriteUnfinishedMarker(stem, WithReason(failure), mode, umask).CloseChecked();
    } catch (const Failure&) {
      // It still says that the split did not finish.
    }
    throw;
  }
  aside.Remove();
  markerHeld = OpenFile();
  if (::unlink(UnfinishedSplitMarker(stem).c_str()) != 0 && errno != ENOENT) {
    throw Failure(Action::Delete, UnfinishedSplitMarker(stem), errno);
  }
  progress.Set(100);
}

std::string UnfinishedSplitMarker(const std::string& stem) {
  // Short enough wherever the first part's name fits.
  const long limit = ::pathconf(FolderOf(stem).c_str(), _PC_NAME_MAX);
  const size_t maxName = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  const std::string full = stem + "._incomplete";
  return FileNameOf(full).size() <= maxName ? full : stem + "._~";
}

std::string ChecksumFileName(const std::string& stem, ChecksumFile kind) {
  switch (kind) {
    case ChecksumFile::Sfv:
      return stem + ".sfv";
    case ChecksumFile::Sha256:
      return stem + ".sha256";
    case ChecksumFile::None:
      break;
  }
  return "";
}

namespace {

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
// none to use. Those passed over are told at once, whatever comes of the rest. The run's
// owner is the first part's, or this user where it is gone.
std::optional<RecoveryCheck> CheckRecoveryOf(const std::string& firstPart,
                                             const std::function<void(const std::string&)>& told,
                                             const par2::ReadProgress& progress) {
  const std::optional<RunNaming> naming = RunNamingOf(firstPart);
  if (!naming) return std::nullopt;
  struct stat first {};
  const bool there = ::lstat(firstPart.c_str(), &first) == 0;
  // What an unfinished split left says more than its parts.
  if (there) CheckSplitFinished(firstPart, first);
  std::vector<std::string> notices;
  std::optional<RecoveryCheck> check;
  try {
    check = CheckWithPar2(*naming, there ? first.st_uid : ::geteuid(), notices, progress);
  } catch (const Failure&) {
    if (told) {
      for (const std::string& notice : notices) told(notice);
    }
    throw;
  }
  if (told) {
    for (const std::string& notice : notices) told(notice);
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

// The digest of all the file holds.
Digest DigestOf(const OpenFile& file, DigestKind kind) {
  Hasher hasher(kind);
  std::vector<char> block(size_t{1} << 20);
  for (int64_t at = 0;;) {
    ssize_t n;
    do n = ::pread(file.fd(), block.data(), block.size(), at);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw Failure(Action::Read, file.path(), errno);
    if (n == 0) break;
    hasher.Update(block.data(), static_cast<size_t>(n));
    at += n;
  }
  return hasher.Final();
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

void MergeFiles(SplitMergeHost& host, std::string firstPart, std::string output,
                const MergeOptions& options) {
  const RunningOperation running;
  Progress progress(host);
  const Stopped stopped(Action::MergeInto, output, Problem::MergeStopped);
  std::optional<RecoveryCheck> check =
      CheckRecoveryOf(firstPart, options.told, ReadingProgress(host, stopped));
  // The parts a set checked are joined only as it found them: one written to since, or put
  // in another's place, is refused.
  const std::shared_ptr<const Par2Run> checked = check ? check->par2 : nullptr;
  if (check && check->damaged.empty()) check.reset();
  Run run;
  // The first part as it was looked at, and then joined (an unfinished split's marker was
  // looked for with the recovery parts).
  OpenFile first;
  if (check) {
    run = RunOfRecovery(*check);
  } else {
    // Without a first part that can be read there is nothing to merge.
    first = OpenForReading(firstPart);
    run = ExamineRun(firstPart, first.Size());
  }
  const ExpectedChecksums expected = ReadExpectedChecksums(firstPart, run);
  CheckOutputOutsideRun(run, output);
  // Nor over what checks the run: its checksum file, the files of its set.
  {
    std::vector<std::string> checks = checked ? checked->set.read : std::vector<std::string>();
    if (!expected.path.empty()) checks.push_back(expected.path);
    struct stat out {
    }, file{};
    for (const std::string& path : checks) {
      if (::lstat(output.c_str(), &out) == 0 && ::lstat(path.c_str(), &file) == 0 &&
          SameFile(out, file)) {
        throw Failure(Action::MergeInto, output, Problem::OutputChecksTheRun, {path});
      }
    }
  }
  // The joined file as private as its first part.
  ReplacementFile to(output,
                     {.mode = run.mode, .umask = options.umask, .hiddenName = options.hiddenName});
  CopyHashes hashes(expected.AnyPart(), expected.whole.has_value(), expected.kind);
  // A PAR 2.0 set rebuilds every damaged part in one read of the rest, each at its place.
  const bool rebuiltAhead = check && check->par2;
  if (rebuiltAhead) {
    std::vector<int64_t> offsets;
    for (int64_t part : check->damaged) {
      offsets.push_back(
          std::accumulate(run.sizes.begin(), run.sizes.begin() + (part - 1), int64_t{0}));
    }
    RebuildFromPar2At(*check, check->damaged,
                      std::vector<const OpenFile*>(check->damaged.size(), &to.file()), offsets,
                      ReadingProgress(host, stopped));
  }
  Copier copier;
  int64_t written = 0;
  for (size_t k = 0; k < run.parts.size(); ++k) {
    const auto i = static_cast<int64_t>(k + 1);
    const int before = progress.Position();
    const int after =
        Progress::At(written + run.sizes[k], run.total, i, static_cast<int64_t>(run.parts.size()));
    const int64_t size = run.sizes[k];
    if (check &&
        std::find(check->damaged.begin(), check->damaged.end(), i) != check->damaged.end()) {
      // Rebuilt straight into the joined file, where it belongs.
      hashes.Begin(to.file(), written);
      if (!rebuiltAhead) {
        RebuildFromPar2(*check, {i}, {&to.file()});
      } else if (::lseek(to.file().fd(), written + size, SEEK_SET) < 0) {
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
      // Hashed as the copy reads it; a part written to before it is hashed is named below.
      hashes.Begin(part, 0, true);
      const int64_t copied = copier.Copy(part, 0, to.file(), size, kPartChunk, [&](int64_t done) {
        host.PartProgress(before, after, done, std::max<int64_t>(size, 1));
        host.BytesDone(written + done, run.total);
        hashes.CopiedUpTo(done);
        StopWhenAsked(host, stopped);
      });
      if (copied != size || part.Size() != size || HasByteAt(part, size)) throw changed();
      if (checked && k < checked->fileOfPart.size()) {
        const par2::FileFound& found = checked->check.files[checked->fileOfPart[k]];
        struct stat now {};
        if (!found.present || ::fstat(part.fd(), &now) != 0 || now.st_ino != found.seen.st_ino ||
            now.st_dev != found.seen.st_dev ||
            !UnchangedSince(found.seen, part.fd(), part.path())) {
          throw changed();
        }
      }
      hashes.End(copied);
      written += copied;
      part.CloseChecked();
    }
    host.BytesDone(written, run.total);
    progress.Set(after);
    host.ProcessPendingEvents();
    StopWhenAsked(host, stopped);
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
    RebuildFromPar2(*check, check->damaged, into, ReadingProgress(host, stopped));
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
