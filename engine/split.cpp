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
#include "engine/splitoutput.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

// Parts of no size for a source that has bytes would never end.
void CheckSplitSize(const std::string& source, int64_t size, int64_t splitSize) {
  if (size > 0 && splitSize <= 0) {
    throw Failure(Action::Split, source, Problem::SplitSizeBelowOne, {FormatInt64(splitSize)});
  }
}

void CheckNothingLeftBehind(const OpenFile& from, int64_t copied, int64_t parts,
                            int64_t splitSize) {
  if (HasByteAt(from, copied)) {
    throw Failure(Action::Split, from.path(), Problem::SourceGrew,
                  {FormatInt64(parts), FormatInt64(splitSize)});
  }
}

// Up to this many parts, their names are looked at one by one rather than in a listing.
constexpr int64_t kNamesLookedAtOneByOne = 64;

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
  // Only the names there are looked at: a new run of 200,000 parts would otherwise cost as
  // many looks before its first byte.
  // A few names are looked at one by one: a folder of thousands of files would cost more.
  const auto listed = parts > kNamesLookedAtOneByOne ? PartsPresent(naming, parts) : std::nullopt;
  std::vector<int64_t> present;
  if (listed) {
    present = *listed;
  } else {
    for (int64_t k = 1; k <= parts; ++k) present.push_back(k);
  }
  for (const int64_t k : present) {
    if (check(naming.PartName(k))) existing.push_back(naming.PartName(k));
  }
  for (const std::string& name : setNames) check(name);
  return existing;
}

// Parts of this size or less are copied through a buffer: the kernel's copy of a range costs
// a few calls, where a part from a buffer costs one write.
constexpr int64_t kSmallPart = int64_t{64} << 10;

// At most this many parts are written at once, all held open, so that their recovery set is
// made in the one read of the source that the split makes; a longer run has its set made from
// its parts once they are written, within the limit of open files.
constexpr int64_t kPartsWrittenAtOnce = 256;

struct SplitInStripes {
  const OpenFile& from;
  const RunNaming& naming;
  int64_t size, splitSize, parts;
  bool partChecks;  // the CRC-32 of each part
  std::function<OpenFile(int64_t)> create;
  int64_t& written;

  // Every part written a stripe at a time, each stripe taken into the recovery set as it is
  // copied. Gives the parts' CRC-32s, where asked.
  std::vector<Digest> Write(int recovery, const std::string& stem, const par2::SetOptions& set,
                            std::vector<std::string>& setWritten) {
    std::vector<OpenFile> open;
    std::vector<par2::SetInput> inputs(static_cast<size_t>(parts));
    std::vector<std::unique_ptr<Hasher>> crcs;
    const auto shrank = [&](int64_t at) {
      return Failure(Action::Split, from.path(), Problem::SourceShrank,
                     {FormatInt64(size), FormatInt64(at)});
    };
    for (int64_t i = 1; i <= parts; ++i) {
      open.push_back(create(i));
      written = i;
      par2::SetInput& in = inputs[static_cast<size_t>(i - 1)];
      in.name = FileNameOf(naming.PartName(i));
      const int64_t start = (i - 1) * splitSize;
      in.length = static_cast<uint64_t>(std::clamp<int64_t>(size - start, 0, splitSize));
      std::vector<uint8_t> first(
          static_cast<size_t>(std::min<uint64_t>(in.length, par2::kFirst16k)));
      const size_t got = ReadAt(from, first.data(), first.size(), start);
      if (got != first.size()) throw shrank(start + static_cast<int64_t>(got));
      in.first16k = par2::Md5Of(first.data(), first.size());
      if (partChecks) crcs.push_back(std::make_unique<Hasher>(DigestKind::Crc32));
    }
    const auto read = [&](size_t k, uint64_t at, uint8_t* bytes, size_t length, bool last) {
      const int64_t start = static_cast<int64_t>(k) * splitSize + static_cast<int64_t>(at);
      const size_t got = ReadAt(from, bytes, length, start);
      if (got != length) throw shrank(start + static_cast<int64_t>(got));
      WriteAt(open[k], bytes, length, static_cast<int64_t>(at));
      if (partChecks) crcs[k]->Update(bytes, length);
      if (last) open[k].CloseChecked();
    };
    setWritten = par2::WriteRecoverySet(inputs, read, stem, recovery, set);
    for (OpenFile& part : open) {
      if (part.fd() >= 0) part.CloseChecked();
    }
    std::vector<Digest> checks;
    for (auto& crc : crcs) checks.push_back(crc->Final());
    return checks;
  }
};

}  // namespace

int64_t SplitFile(SplitMergeHost& host, std::string source, int64_t splitSize,
                  SplitOptions options) {
  const RunningOperation running;
  Progress progress(host);
  OpenFile from = OpenForReading(source);
  const int64_t asked = std::max<int64_t>(options.parts, 1);
  const bool writeChecksum = options.checksum != ChecksumFile::None;
  const std::string stem = options.partsStem.empty() ? source : options.partsStem;
  const RunNaming naming = SplitNaming(stem, options.numbered);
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
  const int recovery = options.recoveryPercent > 0
                           ? RecoverySlicesFor(parts, options.recoveryPercent)
                           : std::min(options.recovery, kMaxRecoveryParts);
  // Each part one input slice of the PAR 2.0 set, of which the format has 32,768.
  if (recovery > 0 && parts > static_cast<int64_t>(par2::kMostInputSlices)) {
    throw Failure(Action::Split, source, Problem::TooManyPartsForRecovery,
                  {FormatInt64(static_cast<int64_t>(par2::kMostInputSlices))});
  }
  const std::vector<std::string> setNames =
      recovery > 0 ? par2::RecoverySetNames(stem, recovery) : std::vector<std::string>();
  CheckNamesFit(naming, parts, ChecksumFileName(stem, options.checksum), setNames);
  if (options.checksum == ChecksumFile::Sfv && !SfvLine({}, FileNameOf(naming.PartName(1)))) {
    throw Failure(Action::Split, source, Problem::SfvCannotName, {FileNameOf(naming.PartName(1))});
  }
  const EarlierOutput earlier =
      LookAtEarlierOutput(source, naming, parts, options.checksum, setNames, sourceFile);
  std::vector<std::string> overwritten =
      CheckNamesToWrite(source, naming, parts, setNames, sourceFile);
  CopyHashes hashes(writeChecksum, options.checksum == ChecksumFile::Sha256,
                    options.checksum == ChecksumFile::Sfv ? DigestKind::Crc32 : DigestKind::Sha256,
                    size);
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
  // A name that was free is made anew, which needs none of the looks at what is there.
  const mode_t processUmask = options.umask >= 0 ? CurrentUmask() : static_cast<mode_t>(umask);
  const auto create = [&](int64_t k) {
    const std::string name = naming.PartName(k);
    return inPlace.count(name) > 0
               ? OpenForCreating(name, mode, umask)
               : OpenNewFile(name, mode & ~static_cast<mode_t>(umask) & 0777, processUmask);
  };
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
  // Small parts are written from a buffer, a call each, and hashed many at a time.
  const bool small = splitSize > 0 && splitSize <= kSmallPart;
  std::optional<BufferedCopier> buffered;
  if (small) buffered.emplace(splitSize);
  int64_t batchStart = 0;
  std::vector<int64_t> batch;
  const auto handBatch = [&] {
    hashes.Parts(from, batchStart, std::exchange(batch, {}));
    batchStart = offset;
  };
  // The parts copied one by one, and a recovery set made from them once they are written.
  const auto copyParts = [&] {
    for (int64_t i = 1; i <= parts; ++i) {
      const int before = progress.Position();
      const int after =
          Progress::At(splitSize > size - offset ? size : offset + splitSize, size, i, parts);
      host.ProcessPendingEvents();
      StopWhenAsked(host, stopped);
      OpenFile part = create(i);
      written = i;
      int64_t copied = 0;
      if (small) {
        copied = buffered->Copy(from, offset, part, splitSize);
        offset += copied;
        batch.push_back(copied);
        if (static_cast<int64_t>(batch.size()) * splitSize >= kPartChunk || i == parts) {
          handBatch();
        }
        part.CloseChecked();
        host.BytesDone(offset, size);
        progress.Set(after);
        if (options.created) options.created(naming.PartName(i));
        continue;
      }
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
      // Small parts came from a buffer read before the file was cut: its size says where.
      throw Failure(Action::Split, source, Problem::SourceShrank,
                    {FormatInt64(size), FormatInt64(std::min(offset, from.Size()))});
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
    if (recovery > 0 && size > 0) {
      // Made from the parts just written, still in memory.
      setWritten =
          WriteSetOfParts(host, stopped, naming, parts, recovery, mode, umask, options.created);
    }
  };
  // The parts and their recovery set in one read of the source.
  const auto writeInStripes = [&] {
    par2::SetOptions set;
    set.mode = mode;
    set.umask = umask;
    set.progress = [&](uint64_t done, uint64_t total) {
      const auto bytes = static_cast<int64_t>(
          static_cast<double>(size) * static_cast<double>(done) / static_cast<double>(total));
      host.BytesDone(bytes, size);
      progress.Set(Progress::At(bytes, size, 0, parts));
      host.ProcessPendingEvents();
      StopWhenAsked(host, stopped);
    };
    host.ProcessPendingEvents();
    StopWhenAsked(host, stopped);
    const std::vector<Digest> checks =
        SplitInStripes{from, naming, size, splitSize, parts, writeChecksum, create, written}.Write(
            recovery, stem, set, setWritten);
    CheckNothingLeftBehind(from, size, parts, splitSize);
    if (!UnchangedSince(sourceFile, from.fd(), source)) {
      throw Failure(Action::Split, source, Problem::SourceChanged);
    }
    from.CloseChecked();
    if (writeChecksum) WriteChecksumFile(naming, options.checksum, checks, {}, mode, umask);
    if (options.created) {
      for (int64_t i = 1; i <= parts; ++i) options.created(naming.PartName(i));
      if (writeChecksum) options.created(ChecksumFileName(stem, options.checksum));
      for (const std::string& name : setWritten) options.created(name);
    }
  };
  try {
    if (recovery > 0 && size > 0 && parts <= kPartsWrittenAtOnce &&
        options.checksum != ChecksumFile::Sha256) {
      writeInStripes();
    } else {
      copyParts();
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
    // A set made before the source was found changed goes too.
    LeaveUnfinished(stem, failure, setWritten, markerHeld, mode, umask);
    throw;
  }
  EndSplit(stem, aside, markerHeld);
  progress.Set(100);
  return parts;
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

}  // namespace quarvel
