// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/checksum.h"
#include "engine/earlieroutput.h"
#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/operation.h"
#include "engine/par2create.h"
#include "engine/par2packets.h"
#include "engine/par2run.h"
#include "engine/recovery.h"
#include "engine/splitoutput.h"
#include "engine/stream.h"

namespace quarvel {
namespace {

// More parts than any stream makes.
constexpr int64_t kMostParts = INT64_MAX / 2;

// As much as one call takes in: large enough that a fast producer costs few calls, small
// enough that Stop and the progress line answer at once.
constexpr size_t kStreamChunk = size_t{1} << 20;

// Standard input, read once and in order. A pipe's pages are spliced into the part and a
// file's copied by the kernel from its own position (where a command before this one may
// have left it); anything else, or where the kernel will not, goes through a buffer. A pipe
// or a terminal is waited on in poll(2), which a signal always interrupts: the handlers
// restart a read, and Ctrl+C would not stop a split waiting for a writer that writes nothing.
class StreamInput {
 public:
  StreamInput(const OpenFile& in, const struct stat& st, std::function<void()> interrupted)
      : in_(in),
        way_(S_ISFIFO(st.st_mode)  ? Way::Splice
             : S_ISREG(st.st_mode) ? Way::CopyRange
                                   : Way::Buffer),
        interrupted_(std::move(interrupted)),
        buffer_(new char[kStreamChunk]) {}

  // Up to `size` bytes (at most a chunk) into the buffer, at least one unless the stream
  // has ended: what tells whether another part follows before it is made.
  std::pair<const char*, size_t> Read(size_t size) {
    const size_t got = Call(std::min(size, kStreamChunk), kStandardStream,
                            [&](size_t want) { return ::read(in_.fd(), buffer_.get(), want); });
    return {buffer_.get(), got};
  }

  // Up to `count` bytes onto the part's position; 0 once the stream has ended.
  size_t MoveTo(const OpenFile& part, int64_t count) {
    const auto want = static_cast<size_t>(std::min<int64_t>(count, kStreamChunk));
    while (true) {
      if (way_ == Way::Buffer) {
        const auto [bytes, got] = Read(want);
        WriteAll(part, bytes, got);
        return got;
      }
      const Way way = way_;
      const size_t moved = Call(want, part.path(), [&](size_t size) {
        return way == Way::Splice
                   ? ::splice(in_.fd(), nullptr, part.fd(), nullptr, size, SPLICE_F_MOVE)
                   : ::copy_file_range(in_.fd(), nullptr, part.fd(), nullptr, size, 0);
      });
      if (way_ != way) continue;  // the kernel would not: through the buffer from here on
      // A file whose size reads 0 (under /proc) gives nothing to the kernel's copy; a read
      // tells whether it has ended.
      if (moved == 0 && way_ == Way::CopyRange) {
        way_ = Way::Buffer;
        continue;
      }
      return moved;
    }
  }

 private:
  enum class Way { Splice, CopyRange, Buffer };

  // One call of `move`, retried while it is interrupted or would wait; a way the kernel
  // refuses before anything moved falls back to the buffer (0 is then returned with way_
  // changed). `writing` is the file a failure to write names.
  size_t Call(size_t want, const std::string& writing, const std::function<ssize_t(size_t)>& move) {
    while (true) {
      if (way_ == Way::Splice || way_ == Way::Buffer) Wait();
      const ssize_t n = move(want);
      if (n >= 0) return static_cast<size_t>(n);
      const int error = errno;
      if (error == EINTR) {
        interrupted_();
        continue;
      }
      if (error == EAGAIN) continue;  // a non-blocking descriptor: Wait comes first
      if (way_ != Way::Buffer && (error == EINVAL || error == ENOSYS || error == EXDEV ||
                                  error == EOPNOTSUPP || error == EPERM || error == EBADF)) {
        way_ = Way::Buffer;
        return 0;
      }
      // The receiving side's errors (the part's); every other one is the stream's.
      if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
        throw Failure(Action::Write, writing, error);
      }
      throw Failure(Action::Read, kStandardStream, error);
    }
  }

  void Wait() {
    pollfd ready{in_.fd(), POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) return;  // the read will say what is wrong
      interrupted_();
    }
  }

  const OpenFile& in_;
  Way way_;
  std::function<void()> interrupted_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

int64_t SplitStream(SplitMergeHost& host, int input, const std::string& stem, int64_t splitSize,
                    SplitOptions options) {
  const RunningOperation running;
  Progress progress(host);
  const std::string source = kStandardStream;
  if (splitSize <= 0) {
    throw Failure(Action::Split, source, Problem::SplitSizeBelowOne, {FormatInt64(splitSize)});
  }
  // Its own descriptor: closing it leaves the process's standard input alone.
  OpenFile in(::fcntl(input, F_DUPFD_CLOEXEC, 3), source);
  struct stat inFile {};
  if (in.fd() < 0 || ::fstat(in.fd(), &inFile) != 0) throw Failure(Action::Read, source, errno);
  // Said before anything is written: a folder, or a standard input that was closed (which
  // the program opened on /dev/null for writing only).
  if (S_ISDIR(inFile.st_mode)) throw Failure(Action::Read, source, EISDIR);
  const int flags = ::fcntl(in.fd(), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) throw Failure(Action::Read, source, EBADF);
  const RunNaming naming = SplitNaming(stem, options.numbered);
  // A stream has no permission bits to keep: the parts are made as any new file is.
  const mode_t mode = 0666;
  const int umask = options.umask >= 0 ? options.umask : static_cast<int>(CurrentUmask());
  const bool writeChecksum = options.checksum != ChecksumFile::None;
  const std::string checksumFile = ChecksumFileName(stem, options.checksum);
  const bool recovering = options.recovery > 0 || options.recoveryPercent > 0;
  // The longest of the set's names, which holds the most slices the set may be given.
  const std::vector<std::string> longestSet =
      recovering ? std::vector<std::string>{par2::RecoverySetNames(stem, kMaxRecoveryParts).back()}
                 : std::vector<std::string>{};
  CheckNamesFit(naming, 1, checksumFile, longestSet);
  if (options.checksum == ChecksumFile::Sfv && !SfvLine({}, FileNameOf(naming.PartName(1)))) {
    throw Failure(Action::Split, source, Problem::SfvCannotName, {FileNameOf(naming.PartName(1))});
  }
  // How many parts the stream holds is known only at its end: every part of an earlier
  // split under these names is the earlier run's, to go once this one is done.
  EarlierOutput earlier;
  try {
    earlier = LookAtEarlierOutput(source, naming, 0, options.checksum, {}, inFile);
  } catch (const Failure& failure) {
    // Every part's name is in the run's way here, not only those after its last part.
    if (failure.problem() != Problem::NameAfterLastPart) throw;
    throw Failure(Action::Split, source, Problem::NotEarlierOutput, failure.details());
  }
  EarlierFilesAside aside;
  aside.Move(earlier.leftOver, true);
  // What is still at a part's name (a folder, a link that leads nowhere, a file that could
  // not be moved) would stop the split at that part, with the stream read up to there.
  // A folder that cannot be listed hides them until each is made.
  for (const int64_t k : PartsPresent(naming, kMostParts).value_or(std::vector<int64_t>{})) {
    const std::string name = naming.PartName(k);
    struct stat entry {};
    if (::lstat(name.c_str(), &entry) != 0) continue;
    aside.PutBack();
    if (S_ISLNK(entry.st_mode)) throw Failure(Action::Create, name, ELOOP);
    if (S_ISDIR(entry.st_mode)) throw Failure(Action::Create, name, EISDIR);
    throw Failure(Action::Split, source, Problem::NotEarlierOutput, {name});
  }
  OpenFile markerHeld;
  try {
    markerHeld = WriteUnfinishedMarker(stem, "", mode, umask);
  } catch (const Failure& failure) {
    if (failure.problem() != Problem::Locked) ::unlink(UnfinishedSplitMarker(stem).c_str());
    aside.PutBack();
    throw;
  }
  const Stopped stopped(Action::Split, source, Problem::SplitStopped);
  int64_t written = 0;
  std::vector<std::string> setWritten;
  const auto abandon = [&] {
    for (int64_t i = 1; i <= written; ++i) ::unlink(naming.PartName(i).c_str());
    for (const std::string& name : setWritten) ::unlink(name.c_str());
    markerHeld = OpenFile();
    ::unlink(UnfinishedSplitMarker(stem).c_str());
    aside.PutBack();
  };
  try {
    StreamInput stream(in, inFile, [&] { StopWhenAsked(host, stopped); });
    CopyHashes hashes(
        writeChecksum, options.checksum == ChecksumFile::Sha256,
        options.checksum == ChecksumFile::Sfv ? DigestKind::Crc32 : DigestKind::Sha256);
    int64_t total = 0;
    bool ended = false;
    while (!ended) {
      host.ProcessPendingEvents();
      StopWhenAsked(host, stopped);
      // Read before the part is made: a stream that ends on a part's end makes no empty part
      // after it.
      const auto [head, got] = stream.Read(static_cast<size_t>(splitSize));
      if (got == 0 && written > 0) break;
      const int64_t k = written + 1;
      if (recovering && k > static_cast<int64_t>(par2::kMostInputSlices)) {
        throw Failure(Action::Split, source, Problem::TooManyPartsForRecovery,
                      {FormatInt64(static_cast<int64_t>(par2::kMostInputSlices))});
      }
      OpenFile part = OpenForCreating(naming.PartName(k), mode, umask);
      written = k;
      WriteAll(part, head, got);
      auto copied = static_cast<int64_t>(got);
      hashes.Begin(part, 0);
      ended = got == 0;
      while (!ended && copied < splitSize) {
        const size_t moved = stream.MoveTo(part, splitSize - copied);
        ended = moved == 0;
        copied += static_cast<int64_t>(moved);
        hashes.CopiedUpTo(copied);
        host.BytesDone(total + copied, -1);
        StopWhenAsked(host, stopped);
      }
      hashes.End(copied);
      part.CloseChecked();
      total += copied;
      host.BytesDone(total, -1);
      if (options.created) options.created(naming.PartName(k));
    }
    in.CloseChecked();
    const RangeHasher::Digests digests = hashes.Finish();
    if (writeChecksum) {
      WriteChecksumFile(naming, options.checksum, digests.parts, digests.whole, mode, umask);
      if (options.created) options.created(checksumFile);
    }
    const int recovery = options.recoveryPercent > 0
                             ? RecoverySlicesFor(written, options.recoveryPercent)
                             : std::min(options.recovery, kMaxRecoveryParts);
    if (recovery > 0 && total > 0) {
      // A file there under one of the set's names is the user's: no earlier set of this
      // run's, which went aside with it.
      for (const std::string& name : par2::RecoverySetNames(stem, recovery)) {
        struct stat entry {};
        if (::lstat(name.c_str(), &entry) == 0) {
          throw Failure(Action::Split, source, Problem::NotEarlierOutput, {name});
        }
      }
      setWritten =
          WriteSetOfParts(host, stopped, naming, written, recovery, mode, umask, options.created);
    }
  } catch (const Stopped&) {
    abandon();
    throw;
  } catch (const Failure& failure) {
    // An earlier run is what the user had, and comes back whole; otherwise the parts stay
    // for the user to look at, and the marker says why no merge joins them.
    if (!aside.empty()) {
      abandon();
      throw;
    }
    LeaveUnfinished(stem, failure, setWritten, markerHeld, mode, umask);
    throw;
  }
  EndSplit(stem, aside, markerHeld);
  progress.Set(100);
  return written;
}

}  // namespace quarvel
