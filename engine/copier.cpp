// SPDX-License-Identifier: MIT
#include "engine/copier.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/failure.h"

namespace quarvel {
namespace {

// Into memory (tmpfs), the kernel's copy goes through a pipe of a few pages, and loses to a
// read and a write: 1 GiB into 4 parts took 1.05 times split(1)'s time by copy_file_range,
// the same as split by a 256 KiB buffer (kernel 6.18, in a virtual machine).
// A range that starts inside a block is spliced through a pipe: the source's pages go in
// by reference and are copied once, into the part, where a buffer copies every byte twice.
// Measured for 1 GiB into 100 parts on ext4 (kernel 6.18, in a virtual machine) against
// cp: through a 1 MiB pipe 1.02-1.13x, through a 256 KiB buffer 1.15-1.25x with rounds of
// 4-6x now and then, through a 256 KiB pipe 1.2x, through 64 KiB of either 1.4x and more.
constexpr int64_t kPipeSize = int64_t{1} << 20;
// Where no pipe can be had or the files cannot be spliced.
constexpr size_t kBufferSize = size_t{256} << 10;
// Large enough that a kernel copy is never split into needless calls, small enough that an
// int-sized return never overflows.
constexpr int64_t kKernelChunk = int64_t{1} << 30;

// Errors that can only come from the receiving side of a copy.
bool IsWriteSideError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS || error == EPIPE;
}

// A kernel copy does not say which side failed; the error tells.
Failure CopyFailure(int error, const OpenFile& from, const OpenFile& to) {
  return IsWriteSideError(error) ? Failure(Action::Write, to.path(), error)
                                 : Failure(Action::Read, from.path(), error);
}

bool IsUnsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

// What a sandbox's filter (seccomp, an LSM) answers for a system call it does not allow, or
// a file system for a kernel copy it will not do on these files. Said before a byte of the
// range has moved, it only means that this way of copying is closed to us.
bool IsRefused(int error) {
  return error == EPERM || error == EACCES || error == EBADF || error == ETXTBSY;
}

}  // namespace

bool Copier::IsAligned(const OpenFile& from, int64_t offset, const OpenFile& to) {
  struct stat st {};
  const off_t at = ::lseek(to.fd(), 0, SEEK_CUR);
  if (::fstat(from.fd(), &st) != 0 || st.st_blksize <= 0 || at < 0) return true;
  return offset % st.st_blksize == 0 && at % st.st_blksize == 0;
}

bool Copier::IsInMemory(const OpenFile& to) {
  if (!inMemory_) {
    struct statfs fs {};
    inMemory_ =
        ::fstatfs(to.fd(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
  }
  return *inMemory_;
}

Copier::Copier(std::optional<Method> only)
    : method_(only.value_or(Method::CopyFileRange)), forced_(only.has_value()) {}

Copier::~Copier() { ClosePipe(); }

bool Copier::OpenPipe() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return false;
  }
  // A user over the system's share of pipe memory gets pipes of a few pages, which would
  // cost more calls than the buffer.
  pipeSize_ = ::fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  if (pipeSize_ < static_cast<int64_t>(kBufferSize)) {
    ClosePipe();
    return false;
  }
  return true;
}

void Copier::ClosePipe() {
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

ssize_t Copier::ThroughPipe(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t want,
                            bool atStart) {
  const auto fallsBack = [atStart](int error) {
    return IsUnsupported(error) || (atStart && IsRefused(error));
  };
  if (pipe_[0] < 0 && !OpenPipe()) {
    errno = ENOSYS;
    return -1;
  }
  loff_t in = offset;
  ssize_t n;
  // The pipe is empty before every call, so filling it never waits.
  do
    n = ::splice(from.fd(), &in, pipe_[1], nullptr, static_cast<size_t>(std::min(want, pipeSize_)),
                 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (fallsBack(errno)) return -1;
    throw Failure(Action::Read, from.path(), errno);
  }
  for (ssize_t written = 0; written < n;) {
    const ssize_t w =
        ::splice(pipe_[0], nullptr, to.fd(), nullptr, static_cast<size_t>(n - written), 0);
    if (w > 0) {
      written += w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    const int error = w < 0 ? errno : ENOSPC;
    // What is still in the pipe never reached the file: the pipe goes with it, and the
    // next chunk starts after the bytes that did.
    ClosePipe();
    if (written > 0) return written;
    errno = error;
    if (fallsBack(error)) return -1;
    throw Failure(Action::Write, to.path(), error);
  }
  return n;
}

ssize_t Copier::ReadWrite(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t want) {
  if (!buffer_) buffer_.reset(new char[kBufferSize]);
  const size_t chunk = static_cast<size_t>(std::min<int64_t>(want, kBufferSize));
  ssize_t n;
  do n = ::pread(from.fd(), buffer_.get(), chunk, offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw Failure(Action::Read, from.path(), errno);
  WriteAll(to, buffer_.get(), static_cast<size_t>(n));
  return n;
}

BufferedCopier::BufferedCopier(int64_t rangeSize)
    : size_(static_cast<size_t>(std::max<int64_t>(rangeSize, kBufferSize * 4))),
      buffer_(new char[size_]) {}

int64_t BufferedCopier::Copy(const OpenFile& from, int64_t offset, const OpenFile& to,
                             int64_t count) {
  const auto want = static_cast<size_t>(count);
  if (offset < start_ || offset + count > start_ + static_cast<int64_t>(held_)) {
    start_ = offset;
    held_ = ReadAt(from, buffer_.get(), size_, offset);
  }
  const auto at = static_cast<size_t>(offset - start_);
  const size_t moved = std::min(want, held_ - std::min(at, held_));
  WriteAt(to, buffer_.get() + at, moved, 0);
  return static_cast<int64_t>(moved);
}

int64_t Copier::Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count) {
  return Copy(from, offset, to, count, kKernelChunk, {});
}

int64_t Copier::Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count,
                     int64_t chunk, const std::function<void(int64_t)>& chunkDone) {
  int64_t copied = 0;
  lastCopied_ = 0;
  int64_t nextChunk = chunk;
  // The kernel copy shares or moves whole blocks; a range that starts inside a block on
  // either side it has to copy byte by byte, measured 1.25-1.5x cp on ext4 where the pipe
  // comes close to cp. So that is decided per part.
  Method method = method_;
  if (!forced_ && method_ == Method::CopyFileRange) {
    if (IsInMemory(to)) {
      method = Method::ReadWrite;
    } else if (!IsAligned(from, offset, to)) {
      method = Method::Pipe;
    }
  }
  if (method == Method::Pipe && pipeRefused_) method = Method::ReadWrite;
  while (count < 0 || copied < count) {
    if (copied >= nextChunk) {
      if (chunkDone) chunkDone(copied);
      nextChunk = (copied / chunk + 1) * chunk;
    }
    const int64_t toChunkEnd = std::min(nextChunk - copied, kKernelChunk);
    const int64_t want = count < 0 ? toChunkEnd : std::min(count - copied, toChunkEnd);
    ssize_t n;
    if (method == Method::CopyFileRange) {
      loff_t in = offset + copied;
      n = ::copy_file_range(from.fd(), &in, to.fd(), nullptr, static_cast<size_t>(want), 0);
    } else if (method == Method::SendFile) {
      off_t in = offset + copied;
      n = ::sendfile(to.fd(), from.fd(), &in, static_cast<size_t>(want));
    } else if (method == Method::Pipe) {
      n = ThroughPipe(from, offset + copied, to, want, copied == 0);
    } else {
      n = ReadWrite(from, offset + copied, to, want);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // The way of copying is not supported for these files, or refused before any byte of
      // the range moved: a failed call wrote nothing, so the next way resumes at the same
      // offset and stays chosen from then on. A refusal after bytes moved is a failure.
      if (IsUnsupported(errno) || (copied == 0 && IsRefused(errno))) {
        if (method == Method::Pipe) {
          pipeRefused_ = true;
          method = Method::ReadWrite;
        } else {
          method = method_ =
              method_ == Method::CopyFileRange ? Method::SendFile : Method::ReadWrite;
        }
        continue;
      }
      throw CopyFailure(errno, from, to);
    }
    if (n == 0) break;
    copied += n;
    lastCopied_ = copied;
  }
  return copied;
}

}  // namespace quarvel
