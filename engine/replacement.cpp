// SPDX-License-Identifier: MIT
#include "engine/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/failure.h"
#include "engine/naming.h"

namespace quarvel {
namespace {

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

void RemoveTemporaryFiles() {
  for (int i = 0; i < kTemporarySlots; ++i) {
    if (temporaryState[i].load() == 2) ::unlink(temporaryNames[i]);
  }
}

ReplacementFile::ReplacementFile(std::string path, ReplacementOptions options)
    : path_(std::move(path)), synced_(options.synced) {
  const mode_t mode = options.mode;
  const int umask = options.umask;
  const size_t slash = path_.rfind('/');
  const std::string folderPrefix = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  // Cut so that a name near the system's limit still leaves room for the marks around it.
  hiddenStem_ = folderPrefix + "." + FileNameOf(path_).substr(0, 200) + kHiddenMark;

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
    if (!IsRegularAndBlocking(earlier_.fd()))
      throw Failure(Action::Create, path_, Problem::NotRegular);
    if (::fstat(earlier_.fd(), &earlier) != 0) throw Failure(Action::Create, path_, errno);
    if (IsOthersFileInASharedFolder(path_, earlier))
      throw Failure(Action::Create, path_, Problem::OthersFileInSharedFolder);
    if (!LockWithoutWaiting(earlier_.fd(), LOCK_EX))
      throw Failure(Action::Create, path_, Problem::Locked);
  } else if (errno == ENXIO) {
    // A FIFO nobody reads, or a device without its driver: no file to replace.
    throw Failure(Action::Create, path_, Problem::NotRegular);
  } else if (errno != ENOENT) {
    throw Failure(Action::Create, path_, errno);
  }
  RemoveLeftHidden();

  int fd = -1;
  if (!options.hiddenName) {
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
  if (!LockWithoutWaiting(fd, LOCK_EX)) throw Failure(Action::Create, path_, Problem::Locked);
  // A file of another user's that this one may replace (root's merge into a user's folder)
  // stays theirs, group included, as it would if it were written in place; a user who may
  // not give files away keeps the group where they can.
  if (earlier_.fd() >= 0) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) throw Failure(Action::Create, path_, errno);
    if (made.st_uid != earlier.st_uid || made.st_gid != earlier.st_gid) {
      if (::geteuid() == 0) {
        if (::fchown(fd, earlier.st_uid, earlier.st_gid) != 0)
          throw Failure(Action::Create, path_, errno);
      } else if (made.st_uid == earlier.st_uid) {
        // Not being allowed to give the group is no reason to refuse.
        if (::fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) != 0) errno = 0;
      }
    }
  }
  // Made for another start: its umask, not this process's. Set after the owner, whose
  // change may clear bits.
  if (umask >= 0 && ::fchmod(fd, mode & ~static_cast<mode_t>(umask) & 0777) != 0) {
    throw Failure(Action::Create, path_, errno);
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
  if (!made) throw Failure(Action::Create, path_, errno);
  named_ = true;
  slot_ = RegisterTemporary(hidden_);
}

std::string ReplacementFile::NewHiddenName() const {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kHiddenRandom];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw Failure(Action::Create, path_, errno);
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
  const std::string stem = FileNameOf(hiddenStem_);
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
  if (synced_ && ::fsync(temporary_.fd()) != 0) throw Failure(Action::Write, path_, errno);
  temporary_.CloseChecked();
  if (::rename(hidden_.c_str(), path_.c_str()) != 0) throw Failure(Action::Create, path_, errno);
  named_ = false;
  UnregisterTemporary(slot_);
  earlier_ = OpenFile();
}

}  // namespace quarvel
