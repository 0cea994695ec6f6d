// SPDX-License-Identifier: MIT
#include "engine/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/failure.h"

namespace quarvel {
namespace {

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

int RetryOpen(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool LockWithoutWaiting(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation | LOCK_NB);
  while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// Errors that can only come from the receiving side of a copy.
bool IsWriteSideError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

// Why a file could not be made, in the system's words where it has them.
Failure CreateFailure(const std::string& path, int error) {
  return UnableToCreate(path, error == ELOOP ? "it is a symbolic link" : std::strerror(error));
}
constexpr char kNotRegular[] = "not a regular file";
constexpr char kOthersFile[] = "another user's file in a shared folder";
constexpr char kLocked[] = "locked by another program";

Failure WriteFailure(const std::string& path, int error) {
  return Failure("Unable to write file " + QuotedPath(path) + ": " + std::strerror(error));
}

// A kernel copy does not say which side failed; the error tells.
Failure CopyFailure(int error, const OpenFile& from, const OpenFile& to) {
  return IsWriteSideError(error) ? WriteFailure(to.path(), error)
                                 : UnableToRead(from.path(), error);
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

// Opening a FIFO or a device would wait for a writer or never reach an end, so nothing is
// waited on before the kind of the file is known, and only regular files are kept. The
// descriptor goes back to blocking mode for the copy.
bool IsRegularAndBlocking(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The hidden temporary files being written, for RemoveTemporaryFiles: plain arrays, so that
// a signal handler can walk them. Nested operations each hold one. A slot is free (0),
// being filled (1) or holds a name (2): a handler reads only complete names.
constexpr int kTemporarySlots = 16;
char temporaryNames[kTemporarySlots][PATH_MAX];
std::atomic<int> temporaryState[kTemporarySlots];

int RegisterTemporary(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    int expected = 0;
    if (!temporaryState[i].compare_exchange_strong(expected, 1)) continue;
    std::memcpy(temporaryNames[i], name.c_str(), name.size() + 1);
    temporaryState[i].store(2);
    return i;
  }
  return -1;
}

void UnregisterTemporary(int& slot) {
  if (slot >= 0) temporaryState[slot].store(0);
  slot = -1;
}

}  // namespace

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t OpenFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw UnableToRead(path_, errno);
  return st.st_size;
}

void OpenFile::CloseChecked() {
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw WriteFailure(path_, errno);
}

namespace {

// The one way a file is opened for reading; `why` says in the system's words what refused
// it, and stays empty when the file is open.
OpenFile OpenReadable(const std::string& path, std::string& why) {
  OpenFile file(RetryOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY), path);
  struct stat st {};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = std::strerror(EISDIR);
  } else if (!IsRegularAndBlocking(file.fd())) {
    why = "not a regular file";
  } else if (!LockWithoutWaiting(file.fd(), LOCK_SH)) {
    why = "locked by another program";
  }
  return file;
}

// The user's own regular file, which its mode keeps them from writing: opened for reading,
// to be held while it is replaced. Anything else gives no file.
OpenFile OpenOwnReadOnly(const std::string& path) {
  OpenFile file(RetryOpen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path);
  struct stat st {};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return OpenFile();
  }
  return file;
}

// Lets the user write their own regular file again (an earlier part, given the bits of a
// read-only source): it is the program's earlier output, which a new run replaces. The bits
// a new file gets are set on it afterwards. False for anything else.
bool MakeOwnFileWritable(const std::string& path) {
  const int fd = RetryOpen(path.c_str(), O_PATH | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                   !IsOthersFileInASharedFolder(path, st);
  const bool made = own && ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                   (st.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0;
  ::close(fd);
  return made;
}

}  // namespace

OpenFile OpenForReading(const std::string& path) {
  std::string why;
  OpenFile file = OpenReadable(path, why);
  if (!why.empty()) throw UnableToOpen(path, why);
  return file;
}

mode_t CurrentUmask() {
  // Read, not set: setting it for a moment would set it for every thread.
  const OpenFile status(RetryOpen("/proc/self/status", O_RDONLY), "/proc/self/status");
  char text[4096];
  const ssize_t n = status.fd() < 0 ? -1 : ::read(status.fd(), text, sizeof text - 1);
  if (n > 0) {
    text[n] = '\0';
    if (const char* line = std::strstr(text, "\nUmask:")) {
      return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8) & 0777);
    }
  }
  return 077;  // unknown: the most private
}

bool IsOthersFileInASharedFolder(const std::string& path, const struct stat& file) {
  struct stat folder {};
  if (::stat(FolderOf(path).c_str(), &folder) != 0) return true;
  // Sticky and writable by others, or by a group (as protected_regular=2 counts it).
  if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & (S_IWOTH | S_IWGRP))) return false;
  // Another user's file; or a second name of a file, which anyone allowed to write it may
  // have linked there.
  return file.st_uid != ::geteuid() || (S_ISREG(file.st_mode) && file.st_nlink > 1);
}

OpenFile OpenForCreating(const std::string& path, mode_t mode, int umask) {
  // A name that is a link is refused in the same step as the open: whoever planted it chose
  // where the bytes would go, not the user.
  const auto open = [&] {
    return RetryOpen(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  };
  int fd = open();
  // The reason of the first try stands, unless it was the user's own read-only file.
  int error = errno;
  if (fd < 0 && error == EACCES && MakeOwnFileWritable(path)) {
    fd = open();
    error = errno;
  }
  if (fd < 0) throw CreateFailure(path, error);
  OpenFile file(fd, path);
  if (!IsRegularAndBlocking(file.fd())) throw UnableToCreate(path, kNotRegular);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw CreateFailure(path, errno);
  if (IsOthersFileInASharedFolder(path, st)) throw UnableToCreate(path, kOthersFile);
  if (!LockWithoutWaiting(file.fd(), LOCK_EX)) throw UnableToCreate(path, kLocked);
  // Truncating an empty file is not free: on ext4 it makes the close flush the file.
  if (st.st_size > 0 && ::ftruncate(file.fd(), 0) != 0) throw CreateFailure(path, errno);
  // A file that was there already takes the bits a new one gets. One of another user's
  // that this user may write but not change the mode of keeps its own.
  const mode_t wanted = mode & ~(umask >= 0 ? static_cast<mode_t>(umask) : CurrentUmask()) & 0777;
  if ((st.st_mode & 0777) != wanted && ::fchmod(file.fd(), wanted) != 0 && errno != EPERM) {
    throw CreateFailure(path, errno);
  }
  return file;
}

void RemoveTemporaryFiles() {
  for (int i = 0; i < kTemporarySlots; ++i) {
    if (temporaryState[i].load() == 2) ::unlink(temporaryNames[i]);
  }
}

bool ReplacementFile::forceHiddenName_ = false;

ReplacementFile::ReplacementFile(std::string path, mode_t mode, int umask)
    : path_(std::move(path)) {
  const size_t slash = path_.rfind('/');
  const std::string folderPrefix = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  // Cut so that a name near the system's limit still leaves room for the marks around it.
  hiddenStem_ = folderPrefix + "." + BaseNameOf(path_).substr(0, 200) + kHiddenMark;

  // Opened for writing, as create mode would, so that a file this user may not write, or
  // one another program holds, is refused as before; but nothing of it is cut. The user's
  // own file is replaced even when read-only: it is their earlier output.
  earlier_ =
      OpenFile(RetryOpen(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path_);
  if (earlier_.fd() < 0 && errno == EACCES) {
    earlier_ = OpenOwnReadOnly(path_);
    if (earlier_.fd() < 0) errno = EACCES;
  }
  struct stat earlier {};
  if (earlier_.fd() >= 0) {
    if (!IsRegularAndBlocking(earlier_.fd())) throw UnableToCreate(path_, kNotRegular);
    if (::fstat(earlier_.fd(), &earlier) != 0) throw CreateFailure(path_, errno);
    if (IsOthersFileInASharedFolder(path_, earlier)) throw UnableToCreate(path_, kOthersFile);
    if (!LockWithoutWaiting(earlier_.fd(), LOCK_EX)) throw UnableToCreate(path_, kLocked);
  } else if (errno != ENOENT) {
    throw CreateFailure(path_, errno);
  }
  RemoveLeftHidden();

  int fd = -1;
  if (!forceHiddenName_) {
    fd = RetryOpen(FolderOf(path_).c_str(), O_TMPFILE | O_RDWR, mode);
    // Without /proc the unnamed file could never be given a name.
    if (fd >= 0 && ::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    TakeHiddenName([&](const std::string& name) {
      fd = RetryOpen(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode);
      return fd >= 0;
    });
  }
  temporary_ = OpenFile(fd, path_);
  // Held while it is written, so that another replacement of the same path can tell it from
  // a file left by a process that was killed.
  if (!LockWithoutWaiting(fd, LOCK_EX)) throw UnableToCreate(path_, kLocked);
  // A file of another user's that this one may replace (root's merge into a user's folder)
  // stays theirs, group included, as it would if it were written in place; a user who may
  // not give files away keeps the group where they can.
  if (earlier_.fd() >= 0) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) throw CreateFailure(path_, errno);
    if (made.st_uid != earlier.st_uid || made.st_gid != earlier.st_gid) {
      if (::geteuid() == 0) {
        if (::fchown(fd, earlier.st_uid, earlier.st_gid) != 0) throw CreateFailure(path_, errno);
      } else if (made.st_uid == earlier.st_uid) {
        // Not being allowed to give the group is no reason to refuse.
        if (::fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) != 0) errno = 0;
      }
    }
  }
  // Made for another start: its umask, not this process's. Set after the owner, whose
  // change may clear bits.
  if (umask >= 0 && ::fchmod(fd, mode & ~static_cast<mode_t>(umask) & 0777) != 0) {
    throw CreateFailure(path_, errno);
  }
}

ReplacementFile::~ReplacementFile() {
  if (named_) ::unlink(hidden_.c_str());
  UnregisterTemporary(slot_);
}

void ReplacementFile::TakeHiddenName(const std::function<bool(const std::string&)>& make) {
  // A name nobody has: whatever another user, or the user, made under a name like it stays.
  bool made = false;
  for (int tries = 0; tries < 100 && !made; ++tries) {
    hidden_ = NewHiddenName();
    made = make(hidden_);
    if (!made && errno != EEXIST) break;
  }
  if (!made) throw CreateFailure(path_, errno);
  named_ = true;
  slot_ = RegisterTemporary(hidden_);
}

std::string ReplacementFile::NewHiddenName() const {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kHiddenRandom];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw CreateFailure(path_, errno);
  }
  std::string name = hiddenStem_;
  for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

// What a replacement of this path left when its process was killed outright: names made as
// NewHiddenName makes them, regular files of this user's with one name, that no running
// replacement holds. Nothing else is touched, and a name that cannot be looked at is left.
void ReplacementFile::RemoveLeftHidden() {
  DIR* folder = ::opendir(FolderOf(hiddenStem_).c_str());
  if (!folder) return;
  const std::string stem = BaseNameOf(hiddenStem_);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() != stem.size() + kHiddenRandom || !name.starts_with(stem) ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
      continue;
    }
    const int fd = ::openat(::dirfd(folder), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        LockWithoutWaiting(fd, LOCK_EX)) {
      ::unlinkat(::dirfd(folder), name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(folder);
}

bool ReplacementFile::LinkUnnamed(const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(temporary_.fd());
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

void ReplacementFile::Commit() {
  if (!named_) {
    // Named first and renamed over the earlier file, so that the path never names a file
    // that is not complete, and an earlier one is replaced in one step.
    TakeHiddenName([this](const std::string& name) { return LinkUnnamed(name); });
  }
  temporary_.CloseChecked();
  if (::rename(hidden_.c_str(), path_.c_str()) != 0) throw CreateFailure(path_, errno);
  named_ = false;
  UnregisterTemporary(slot_);
  earlier_ = OpenFile();
}

void CheckReadable(const std::string& path) {
  std::string why;
  OpenReadable(path, why);
  if (!why.empty()) throw Failure("Unable to open file " + QuotedPath(path) + ": " + why);
}

int64_t ReadFileSize(const std::string& path) { return OpenForReading(path).Size(); }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void MakePrivateFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

namespace {

// Whether the folder, or the nearest folder above it that exists, is this user's: what a
// program creates below it stays the user's to manage. A root run with another user's
// HOME (sudo -E) must not leave root's folders in that user's home.
bool IsOwnPlace(const std::string& path) {
  // It must be there already: a home that does not exist yet would otherwise be made,
  // root's, under a /home that is root's.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::string UserFolder(const char* variable, const char* underHome) {
  if (const char* set = ::getenv(variable); set && *set == '/' && IsOwnPlace(set)) return set;
  if (const char* home = ::getenv("HOME"); home && *home == '/' && IsOwnPlace(home)) {
    return std::string(home) + "/" + underHome;
  }
  // The home the system records for the user the program runs as.
  const passwd* entry = ::getpwuid(::geteuid());
  return std::string(entry && entry->pw_dir ? entry->pw_dir : "") + "/" + underHome;
}

bool Copier::IsAligned(const OpenFile& from, int64_t offset, const OpenFile& to) {
  struct stat st {};
  const off_t at = ::lseek(to.fd(), 0, SEEK_CUR);
  if (::fstat(from.fd(), &st) != 0 || st.st_blksize <= 0 || at < 0) return true;
  return offset % st.st_blksize == 0 && at % st.st_blksize == 0;
}

Copier::Copier() = default;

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
    throw UnableToRead(from.path(), errno);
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
    throw WriteFailure(to.path(), error);
  }
  return n;
}

ssize_t Copier::ReadWrite(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t want) {
  if (!buffer_) buffer_.reset(new char[kBufferSize]);
  const size_t chunk = static_cast<size_t>(std::min<int64_t>(want, kBufferSize));
  ssize_t n;
  do n = ::pread(from.fd(), buffer_.get(), chunk, offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw UnableToRead(from.path(), errno);
  for (ssize_t written = 0; written < n;) {
    const ssize_t w = ::write(to.fd(), buffer_.get() + written, static_cast<size_t>(n - written));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw WriteFailure(to.path(), w < 0 ? errno : ENOSPC);
    written += w;
  }
  return n;
}

int64_t Copier::Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count) {
  return Copy(from, offset, to, count, kKernelChunk, {});
}

int64_t Copier::Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count,
                     int64_t chunk, const std::function<void(int64_t)>& chunkDone) {
  int64_t copied = 0;
  int64_t nextChunk = chunk;
  // The kernel copy shares or moves whole blocks; a range that starts inside a block on
  // either side it has to copy byte by byte, measured 1.25-1.5x cp on ext4 where the pipe
  // comes close to cp. So that is decided per part.
  Method method = method_;
  if (!forced_ && method_ == Method::CopyFileRange && !IsAligned(from, offset, to)) {
    method = Method::Pipe;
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
  }
  return copied;
}

}  // namespace quarvel
