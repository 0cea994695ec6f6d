// SPDX-License-Identifier: MIT
// Opening files: the two open modes the splitter and the merger use, and what they refuse.
// A FIFO or a device is never waited on, a link is never written through, and a file in a
// shared folder that another user may have planted is left alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quarvel {

// An open file descriptor that is closed on every path out of its scope.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int64_t Size() const;
  // Closes now; a written file reports a failed close (a late write error) as a failure.
  void CloseChecked();

 private:
  int fd_ = -1;
  std::string path_;
};

// Read mode: an existing regular file (also through a link), shared with other readers
// only. A FIFO, socket or device is refused without waiting. Fails with "Unable to open file".
OpenFile OpenForReading(const std::string& path);
// Create mode: created or emptied, held exclusively. The lock is taken before anything is
// emptied, so a file someone else holds is never cut. The user's own regular file is taken
// even when read-only (an earlier run's part with a read-only source's bits). A name that is a
// symbolic link, anything but a regular file, or another user's file in a world-writable sticky
// folder (as the kernel's protected_regular refuses it) is refused untouched. The file gets `mode`
// less the umask, also when it was there. Fails with "Unable to create file". `umask`, where given
// (not -1), stands for the process's: a file made for another start.
OpenFile OpenForCreating(const std::string& path, mode_t mode = 0666, int umask = -1);
// Create mode for a name that was free a moment ago, as the parts of a split are: made with
// O_EXCL, so nothing (a link, a file of anyone's) can be at it and none of create mode's looks
// at what is there are needed. It gets exactly `bits`; `processUmask` is the process's, read
// once by the caller. A name taken since goes to OpenForCreating, with all its refusals.
OpenFile OpenNewFile(const std::string& path, mode_t bits, mode_t processUmask);
// The process's umask, read without changing it (077 where it cannot be read).
mode_t CurrentUmask();
// Whether an existing file lies in a sticky folder that others may write (world- or
// group-writable) and is another user's, or a second name of a file: another user may have
// made it first, or linked it there, to read or change what is written into it.
bool IsOthersFileInASharedFolder(const std::string& path, const struct stat& file);

// Whether the file open as fd is as `before` found it: the same size, and no write since
// (its change time, which no one but the kernel sets, has not moved). Fails as a read of
// path where it cannot be looked at.
bool UnchangedSince(const struct stat& before, int fd, const std::string& path);
// Whether two looks at a file found it as it was: the same file, of the same size, not
// written to in between.
bool SameState(const struct stat& a, const struct stat& b);

// Opens path in read mode just long enough to take its size.
int64_t ReadFileSize(const std::string& path);

// All of `size` bytes at `offset`, or as many as the file has there; fails as a read.
size_t ReadAt(const OpenFile& file, void* into, size_t size, int64_t offset);
// The same where a file that cannot be read is as good as one cut short: a read failure
// ends it as the file's end would.
size_t ReadWhatCanBeRead(int fd, void* into, size_t size, int64_t offset);
// Writes all of the bytes at `offset`, leaving the file's position; fails as a write.
void WriteAt(const OpenFile& file, const void* data, size_t size, int64_t offset);

// Writes all of the bytes at the file's position; fails with "Unable to write file".
void WriteAll(const OpenFile& file, const char* data, size_t size);
inline void WriteAll(const OpenFile& file, const std::string& text) {
  WriteAll(file, text.data(), text.size());
}

// The building blocks the modes share, for the atomic replacement. An open(2) retried on
// EINTR, always close-on-exec:
int RetryOpen(const char* path, int flags, mode_t mode = 0);
// An flock(2) that never waits:
bool LockWithoutWaiting(int fd, int operation);
// Whether fd is a regular file; it is then put back into blocking mode for the copy:
bool IsRegularAndBlocking(int fd);
// The user's own regular file, which its mode keeps them from writing, opened for reading
// to be held while it is replaced; anything else gives no file:
OpenFile OpenOwnReadOnly(const std::string& path);

}  // namespace quarvel
