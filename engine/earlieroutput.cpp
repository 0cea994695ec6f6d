// SPDX-License-Identifier: MIT
#include "engine/earlieroutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "engine/checksum.h"
#include "engine/failure.h"
#include "engine/openfile.h"
#include "engine/par2create.h"
#include "engine/par2read.h"
#include "engine/par2run.h"

namespace quarvel {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a checksum file is one a split of this run wrote: of a form Quarvel writes, every
// line of it a part of this naming or the file itself. The parts it names go to `listed`.
bool IsEarlierChecksumFile(const std::string& path, DigestKind kind, const RunNaming& naming,
                           std::set<int64_t>& listed) {
  if (kind != DigestKind::Sha256 && kind != DigestKind::Crc32) return false;
  const std::string whole = FileNameOf(naming.stem);
  std::set<int64_t> found;
  bool other = false;
  try {
    ForEachChecksumEntry(path, kind, [&](const ChecksumEntry& entry) {
      std::string name = entry.name;
      while (name.starts_with("./")) name.erase(0, 2);
      const int64_t number = naming.NumberOf(name);
      if (number > 0) {
        found.insert(number);
      } else if (name != whole) {
        other = true;
      }
    });
  } catch (const Failure&) {
    return false;  // not one that Quarvel wrote, or not readable: not ours to judge
  }
  if (other || found.empty()) return false;
  listed.insert(found.begin(), found.end());
  return true;
}

}  // namespace

bool HoldsMarkerText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[sizeof kUnfinishedText - 1];
  ssize_t n;
  do n = ::pread(fd, text, sizeof text, 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof text) &&
         std::memcmp(text, kUnfinishedText, sizeof text) == 0;
}

std::vector<int64_t> PartsAbove(const RunNaming& naming, int64_t count) {
  std::vector<int64_t> numbers;
  DIR* folder = ::opendir(FolderOf(naming.stem).c_str());
  if (!folder) return numbers;
  while (const dirent* entry = ::readdir(folder)) {
    const int64_t number = naming.NumberOf(entry->d_name);
    struct stat st {};
    if (number > count && ::fstatat(::dirfd(folder), entry->d_name, &st, 0) == 0 &&
        !S_ISDIR(st.st_mode)) {
      numbers.push_back(number);
    }
  }
  ::closedir(folder);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::optional<std::vector<int64_t>> PartsPresent(const RunNaming& naming, int64_t count) {
  std::vector<int64_t> numbers;
  DIR* folder = ::opendir(FolderOf(naming.stem).c_str());
  if (!folder) return std::nullopt;
  while (const dirent* entry = ::readdir(folder)) {
    const int64_t number = naming.NumberOf(entry->d_name);
    if (number >= 1 && number <= count) numbers.push_back(number);
  }
  ::closedir(folder);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::optional<std::string> PartBeyond(const RunNaming& naming, int64_t count) {
  const std::vector<int64_t> above = PartsAbove(naming, count);
  if (above.empty()) return std::nullopt;
  return naming.PartName(above.front());
}

std::vector<std::string> HiddenEarlierFiles(const RunNaming& naming) {
  std::vector<std::string> found;
  DIR* folder = ::opendir(FolderOf(naming.stem).c_str());
  if (!folder) return found;
  const std::string stem = FileNameOf(naming.stem);
  const std::string mark = ".quarvel-earlier-";
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    const size_t at = name.rfind(mark);
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos ||
        name.size() != at + mark.size() + 6) {
      continue;
    }
    // What it was moved aside from: a part, a file of the recovery set, the checksum file or the
    // marker of this run, by its whole name (a longer one was cut, and is left alone).
    const std::string was = name.substr(1, at - 1);
    const bool ofRun = naming.NumberOf(was) > 0 || was == stem + ".sfv" ||
                       was == stem + ".sha256" || was == stem + "._incomplete" ||
                       was == stem + "._~" || was == stem + ".par2" ||
                       (was.starts_with(stem + ".vol") && was.ends_with(".par2"));
    struct stat st {};
    const std::string path = DirectoryOf(naming.stem) + name;
    if (ofRun && ::lstat(path.c_str(), &st) == 0 && IsOwnRegularFile(path, st)) {
      found.push_back(path);
    }
  }
  ::closedir(folder);
  return found;
}

std::vector<std::string> UnfinishedSplitMarkers(const std::string& stem) {
  return {stem + "._incomplete", stem + "._~"};
}

bool IsOwnRegularFile(const std::string& path, const struct stat& entry) {
  return S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid() &&
         !IsOthersFileInASharedFolder(path, entry);
}

EarlierOutput LookAtEarlierOutput(const std::string& source, const RunNaming& naming, int64_t parts,
                                  ChecksumFile checksum, const std::vector<std::string>& setNames,
                                  const struct stat& sourceFile) {
  EarlierOutput earlier;
  const auto inTheWay = [&](const std::string& name) {
    return Failure(Action::Split, source, Problem::NotEarlierOutput, {name});
  };
  std::set<int64_t> listed;       // parts an earlier split's checksum file names
  std::set<std::string> covered;  // names of parts an earlier split's recovery set describes

  // A merge checks the run against the first checksum file there: after the split, that must
  // be the split's own, or none where it writes none.
  const std::string chosen = ChecksumFileName(naming.stem, checksum);
  bool chosenFirst = false;
  for (const ChecksumFileForm& form : ChecksumFileForms()) {
    const std::string path = naming.stem + form.extension;
    const bool isChosen = path == chosen;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      chosenFirst = chosenFirst || isChosen;
      continue;
    }
    const bool ours =
        IsOwnRegularFile(path, st) && IsEarlierChecksumFile(path, form.kind, naming, listed);
    if (isChosen) {
      if (!ours) throw inTheWay(path);
      chosenFirst = true;
    } else if (ours) {
      earlier.leftOver.push_back(path);
    } else if (!chosenFirst) {
      throw inTheWay(path);
    }
  }

  // A PAR 2.0 set that describes the run's first part is one a merge of the new run would
  // check it against and rebuild parts from. Quarvel's own goes with the earlier run; one
  // that another program made is the user's, and stays where it is, so the split does not.
  {
    std::vector<std::string> notices;
    const std::string firstName = FileNameOf(naming.PartName(1));
    for (const std::string& path : Par2FilesOf(naming, ::geteuid(), notices)) {
      for (const par2::RecoverySet& set : par2::ReadRecoverySets({path})) {
        bool describes = false;
        for (const auto& [id, description] : set.descriptions) {
          describes = describes || description.name == firstName;
        }
        if (!describes) continue;
        struct stat st {};
        if (set.creator.starts_with(par2::kPar2Creator) && ::lstat(path.c_str(), &st) == 0 &&
            IsOwnRegularFile(path, st)) {
          earlier.leftOver.push_back(path);
          for (const auto& [id, description] : set.descriptions) covered.insert(description.name);
        } else {
          throw inTheWay(path);
        }
        break;
      }
    }
  }

  // The new set's names: an earlier set's own files go with it; anything else there is the
  // user's, which the split does not write over.
  for (const std::string& name : setNames) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 &&
        std::find(earlier.leftOver.begin(), earlier.leftOver.end(), name) ==
            earlier.leftOver.end()) {
      throw inTheWay(name);
    }
  }

  // The marker of an earlier split of the file that did not finish: written anew. The other
  // name of it, where the earlier split could use that one, goes as well.
  const std::string marker = UnfinishedSplitMarker(naming.stem);
  bool unfinished = false;
  for (const std::string& name : UnfinishedSplitMarkers(naming.stem)) {
    struct stat entry {};
    if (::lstat(name.c_str(), &entry) != 0) continue;
    const bool ours = IsOwnRegularFile(name, entry) && HoldsMarkerText(name);
    if (name == marker && !ours) throw inTheWay(name);
    if (!ours) continue;  // under the short name: a merge takes only a marker's own text
    // A split of the file that runs now holds its marker: this one would undo its work.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const bool running = fd >= 0 && !LockWithoutWaiting(fd, LOCK_EX);
    if (fd >= 0) ::close(fd);
    if (running) throw Failure(Action::Create, name, Problem::Locked);
    unfinished = true;
    earlier.leftOver.push_back(name);
  }
  // A split killed outright left what it had moved aside under hidden names: with that split
  // gone, they go with the rest of its output.
  if (unfinished) {
    for (const std::string& hidden : HiddenEarlierFiles(naming)) earlier.leftOver.push_back(hidden);
  }
  if (chosenFirst && !chosen.empty()) {
    struct stat entry {};
    if (::lstat(chosen.c_str(), &entry) == 0) earlier.leftOver.push_back(chosen);
  }

  // Parts above the new last one would be joined to it, or (after a gap) would make a merge
  // refuse it: an earlier split's named ones go, and anything else refuses the split. A
  // folder or a dangling link is joined by no merge, nor by cat. An unfinished split names no
  // parts, but its marker says that the run that follows its first part is its own.
  int64_t expected = parts + 1;
  bool unbroken = unfinished;
  for (const int64_t k : PartsAbove(naming, parts)) {
    unbroken = unbroken && k == expected++;
    const std::string part = naming.PartName(k);
    struct stat entry {};
    if (::lstat(part.c_str(), &entry) != 0) continue;
    if ((listed.count(k) > 0 || covered.count(FileNameOf(part)) > 0 || unbroken) &&
        IsOwnRegularFile(part, entry) && !SameFile(entry, sourceFile)) {
      earlier.leftOver.push_back(part);
      continue;
    }
    throw Failure(Action::Split, source, Problem::NameAfterLastPart, {part});
  }
  return earlier;
}

void EarlierFilesAside::Move(const std::vector<std::string>& names, bool required) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Only where there is something to move: it costs a look at the system's entropy.
  std::optional<std::random_device> random;
  for (const std::string& name : names) {
    struct stat st {};
    // Only what creating the name would write over: the user's own file, and not while
    // another program holds it (creating it then fails, as it always has).
    if (::lstat(name.c_str(), &st) != 0 || !IsOwnRegularFile(name, st)) continue;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    if (!required && !LockWithoutWaiting(fd, LOCK_EX)) {
      ::close(fd);
      continue;
    }
    // Short enough for any folder whatever the name, and hidden, as the merge's temporary
    // files are.
    const std::string stem =
        DirectoryOf(name) + "." + FileNameOf(name).substr(0, 200) + ".quarvel-earlier-";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      std::string aside = stem;
      if (!random) random.emplace();
      for (int i = 0; i < 6; ++i) aside += kLetters[(*random)() % (sizeof kLetters - 1)];
      if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        moved_.push_back({name, aside});
        held_.insert(name);
        error = 0;
      } else {
        error = errno;
      }
    }
    ::close(fd);
    // What is to go must go, or it would stay beside the new run: nothing is written then.
    if (error != 0 && required) {
      PutBack();
      throw Failure(Action::Delete, name, error);
    }
  }
}

void EarlierFilesAside::PutBack() noexcept {
  for (const Moved& moved : moved_) ::rename(moved.aside.c_str(), moved.name.c_str());
  moved_.clear();
  held_.clear();
}

void EarlierFilesAside::Remove() noexcept {
  for (const Moved& moved : moved_) ::unlink(moved.aside.c_str());
  moved_.clear();
  held_.clear();
}

}  // namespace quarvel
