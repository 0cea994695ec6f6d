// SPDX-License-Identifier: MIT
// The file layer under the splitter and merger: the two open modes and a byte copy that
// lets the kernel move the data where it can.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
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
// The process's umask, read without changing it (077 where it cannot be read).
mode_t CurrentUmask();
// Whether an existing file lies in a sticky folder that others may write (world- or
// group-writable) and is another user's, or a second name of a file: another user may have
// made it first, or linked it there, to read or change what is written into it.
bool IsOthersFileInASharedFolder(const std::string& path, const struct stat& file);

// A file that takes the place of `path` only once it is complete: written under a temporary
// name in the same folder (an unnamed file where the file system has them, else a hidden
// name with a random end that nothing had, made with O_EXCL), and put in place with one
// rename by Commit. Until then an earlier file of that name stays exactly as it was; a
// failure, or the end of the process by a signal or Cancel, leaves no temporary file. A
// hidden file left by a process that was killed outright is removed by the next
// replacement of the same path; nothing else of that form, and nothing of another user's.
//
// The earlier file keeps create mode's refusals: it is held exclusively for as long as
// this lives, and a link, anything but a regular file, another user's file that this user
// may not write, or another user's in a world-writable sticky folder is refused ("Unable to
// create file"), as is a folder where no file can be made. The user's own file is replaced
// even when read-only. The new file gets `mode` less the umask, and the earlier file's owner
// and group where this process may give them (root).
class ReplacementFile {
 public:
  explicit ReplacementFile(std::string path, mode_t mode = 0666, int umask = -1);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // The file being written; its path is the final one, for messages.
  const OpenFile& file() const { return temporary_; }
  // Puts the complete file in place of the earlier one.
  void Commit();

  // Lets tests reach the hidden name on file systems that have unnamed files.
  static void ForceHiddenName(bool force) { forceHiddenName_ = force; }

 private:
  // ".NAME.quarvel-partial-" and six random letters or digits, in the path's folder.
  std::string NewHiddenName() const;
  // Gives the temporary file a new hidden name by `make` (false with errno set when it
  // could not), trying another while the name is taken; it is then removed on every way out.
  void TakeHiddenName(const std::function<bool(const std::string&)>& make);
  void RemoveLeftHidden();
  // Links the unnamed file under `name`; false with errno set when it cannot.
  bool LinkUnnamed(const std::string& name);

  static constexpr char kHiddenMark[] = ".quarvel-partial-";
  static constexpr size_t kHiddenRandom = 6;
  std::string path_;
  std::string hiddenStem_;  // the hidden name without its random end
  std::string hidden_;
  OpenFile earlier_;
  OpenFile temporary_;
  bool named_ = false;  // the temporary file is reachable under hidden_
  int slot_ = -1;       // its place among the files a signal removes
  static bool forceHiddenName_;
};

// Removes every hidden temporary file this process is writing. Safe in a signal handler;
// for the ways out of the process that skip destructors.
void RemoveTemporaryFiles();

// Fails with "Unable to open file" and the reason (the system's, "Is a directory", "not a
// regular file", "locked by another program") where read mode would refuse the file.
void CheckReadable(const std::string& path);

// Opens path in read mode just long enough to take its size.
int64_t ReadFileSize(const std::string& path);

// The folder a path names on this file system, where only "/" separates names (a colon or
// a backslash is part of a name here): "." for a bare name, "/" for the root's entries.
std::string FolderOf(const std::string& path);
// The last name of a path on this file system, where only "/" separates names: what a
// listing of its folder shows.
std::string BaseNameOf(const std::string& path);
// Creates the folder and those above it that are missing, each for this user alone.
void MakePrivateFolders(const std::string& path);
// A folder of the user's by the XDG rules: the absolute path in the environment variable,
// or `underHome` in the home folder ($HOME, or the one the system records for this user).
// A variable or $HOME that names another user's folder is passed over.
std::string UserFolder(const char* variable, const char* underHome);

// Copies up to `count` bytes (all of them for a negative count) from `from`, starting at
// `offset`, to the current position of `to`. Gives the bytes copied; fewer than asked means
// the source ended. A range that starts on a block boundary on both sides goes through the
// kernel's copy (falling back once for the rest of the operation where the files do not
// support it); any other is spliced through a pipe, or read and written through a buffer
// where the files or the system allow no pipe.
class Copier {
 public:
  Copier();
  ~Copier();
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;
  int64_t Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count);
  // The same, calling `chunkDone` with the bytes copied so far each time another `chunk`
  // bytes are done and more may follow.
  int64_t Copy(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t count,
               int64_t chunk, const std::function<void(int64_t)>& chunkDone);

  enum class Method { CopyFileRange, SendFile, Pipe, ReadWrite };
  // Lets tests reach each way of copying whatever the alignment, and the fallbacks on file
  // systems where the kernel copy works.
  void ForceMethod(Method method) {
    method_ = method;
    forced_ = true;
  }

 private:
  // Whether the copy starts on a block boundary of the file system on both sides.
  static bool IsAligned(const OpenFile& from, int64_t offset, const OpenFile& to);
  // One chunk each; both fail with the side that failed. ThroughPipe gives -1 with errno
  // set where the files cannot be spliced, or splicing is refused `atStart` of the range.
  ssize_t ThroughPipe(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t want,
                      bool atStart);
  ssize_t ReadWrite(const OpenFile& from, int64_t offset, const OpenFile& to, int64_t want);
  bool OpenPipe();
  void ClosePipe();

  Method method_ = Method::CopyFileRange;
  bool forced_ = false;
  bool pipeRefused_ = false;
  int pipe_[2] = {-1, -1};
  int64_t pipeSize_ = 0;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace quarvel
