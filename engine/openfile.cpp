// SPDX-License-Identifier: MIT
#include "engine/openfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/failure.h"
#include "engine/naming.h"

namespace quarvel {

int RetryOpen(const char* path, int flags, mode_t mode) {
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

// Opening a FIFO or a device would wait for a writer or never reach an end, so nothing is
// waited on before the kind of the file is known, and only regular files are kept. The
// descriptor goes back to blocking mode for the copy.
bool IsRegularAndBlocking(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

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
  if (::fstat(fd_, &st) != 0) throw Failure(Action::Read, path_, errno);
  return st.st_size;
}

size_t ReadAt(const OpenFile& file, void* into, size_t size, int64_t offset) {
  auto* bytes = static_cast<char*>(into);
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(file.fd(), bytes + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(Action::Read, file.path(), errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t ReadWhatCanBeRead(int fd, void* into, size_t size, int64_t offset) {
  auto* bytes = static_cast<char*>(into);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void WriteAt(const OpenFile& file, const void* data, size_t size, int64_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n =
        ::pwrite(file.fd(), bytes + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(Action::Write, file.path(), n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
}

bool UnchangedSince(const struct stat& before, int fd, const std::string& path) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) throw Failure(Action::Read, path, errno);
  return SameState(before, now);
}

bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void OpenFile::CloseChecked() {
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw Failure(Action::Write, path_, errno);
}

namespace {

// The one way a file is opened for reading.
OpenFile OpenReadable(const std::string& path) {
  OpenFile file(RetryOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY), path);
  struct stat st {};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) throw Failure(Action::Open, path, errno);
  if (S_ISDIR(st.st_mode)) throw Failure(Action::Open, path, EISDIR);
  if (!IsRegularAndBlocking(file.fd())) throw Failure(Action::Open, path, Problem::NotRegular);
  if (!LockWithoutWaiting(file.fd(), LOCK_SH)) throw Failure(Action::Open, path, Problem::Locked);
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

OpenFile OpenOwnReadOnly(const std::string& path) {
  OpenFile file(RetryOpen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path);
  struct stat st {};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return OpenFile();
  }
  return file;
}

OpenFile OpenForReading(const std::string& path) { return OpenReadable(path); }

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
  if (fd < 0) throw Failure(Action::Create, path, error);
  OpenFile file(fd, path);
  if (!IsRegularAndBlocking(file.fd())) throw Failure(Action::Create, path, Problem::NotRegular);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw Failure(Action::Create, path, errno);
  if (IsOthersFileInASharedFolder(path, st))
    throw Failure(Action::Create, path, Problem::OthersFileInSharedFolder);
  if (!LockWithoutWaiting(file.fd(), LOCK_EX)) throw Failure(Action::Create, path, Problem::Locked);
  // Truncating an empty file is not free: on ext4 it makes the close flush the file.
  if (st.st_size > 0 && ::ftruncate(file.fd(), 0) != 0) throw Failure(Action::Create, path, errno);
  // A file that was there already takes the bits a new one gets. One of another user's
  // that this user may write but not change the mode of keeps its own.
  const mode_t wanted = mode & ~(umask >= 0 ? static_cast<mode_t>(umask) : CurrentUmask()) & 0777;
  if ((st.st_mode & 0777) != wanted && ::fchmod(file.fd(), wanted) != 0 && errno != EPERM) {
    throw Failure(Action::Create, path, errno);
  }
  return file;
}

OpenFile OpenNewFile(const std::string& path, mode_t bits, mode_t processUmask) {
  const int fd = RetryOpen(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, bits);
  if (fd < 0 && errno == EEXIST) {
    // Put there since it was looked at: what is there now is looked at as create mode does.
    return OpenForCreating(path, bits, 0);
  }
  if (fd < 0) throw Failure(Action::Create, path, errno);
  OpenFile file(fd, path);
  // Bits the process's umask took, which the umask asked for (another start's) leaves.
  if ((bits & processUmask) != 0 && ::fchmod(file.fd(), bits) != 0) {
    throw Failure(Action::Create, path, errno);
  }
  return file;
}

int64_t ReadFileSize(const std::string& path) { return OpenForReading(path).Size(); }

void WriteAll(const OpenFile& file, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(file.fd(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(Action::Write, file.path(), n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
}

}  // namespace quarvel
