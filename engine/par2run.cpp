// SPDX-License-Identifier: MIT
#include "engine/par2run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "engine/failure.h"
#include "engine/recovery.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

// Why a part does not hold, in the words the recovery parts' check uses.
std::string WhyDamaged(const std::string& path, const par2::FileFound& found, uid_t owner) {
  struct stat link {
  }, entry{};
  if (::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &entry) != 0) {
    return Tr("missing");
  }
  if (!S_ISREG(entry.st_mode)) return Tr("not a regular file");
  if (link.st_uid != owner || entry.st_uid != owner) return Tr("another user's");
  const auto length = static_cast<off_t>(found.description->length);
  if (entry.st_size < length) return Tr("cut short");
  if (entry.st_size > length) return Tr("longer than its split wrote it");
  return Tr("changed since its split (its CRC differs)");
}

void PassOver(const par2::RecoverySet& set, std::vector<std::string>& notices) {
  for (const std::string& path : set.read) {
    notices.push_back(
        Fill(Tr("recovery part {q0} matches none of the parts; passed over"), {path}));
  }
}

// The set's file named `name`, as an index into its order.
std::optional<size_t> FileNamed(const par2::RecoverySet& set, const std::string& name) {
  for (size_t i = 0; i < set.files.size(); ++i) {
    if (set.descriptions.at(set.files[i]).name == name) return i;
  }
  return std::nullopt;
}

}  // namespace

int64_t RecoveredRun::PartSizeOf(int64_t part) const {
  return std::clamp<int64_t>(fileSize - (part - 1) * partSize, 0, partSize);
}

std::vector<std::string> Par2FilesOf(const RunNaming& naming, uid_t owner,
                                     std::vector<std::string>& notices) {
  const std::string folder = FolderOf(naming.PartName(1));
  const std::string stem = FileNameOf(naming.stem);
  std::vector<std::string> files;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const bool ofStem =
        name == stem + ".par2" ||
        (name.size() > stem.size() + 6 && name.compare(0, stem.size() + 1, stem + ".") == 0 &&
         name.ends_with(".par2"));
    if (!ofStem) continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      notices.push_back(Fill(Tr("recovery part {q0} is not a regular file; passed over"), {path}));
    } else if (st.st_uid != owner) {
      notices.push_back(Fill(Tr("recovery part {q0} is another user's; passed over"), {path}));
    } else {
      files.push_back(path);
    }
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// The run as `set` finds it: nothing where the set is no split's run of these names, or is
// another run's (no part there holds by it).
std::optional<RecoveryCheck> Examine(par2::RecoverySet set, const RunNaming& naming, uid_t owner,
                                     std::vector<std::string>& notices,
                                     const par2::ReadProgress& progress) {
  auto run = std::make_shared<Par2Run>();
  run->set = std::move(set);
  const par2::RecoverySet& kept = run->set;
  for (int64_t part = 1;; ++part) {
    const std::optional<size_t> at = FileNamed(kept, FileNameOf(naming.PartName(part)));
    if (!at) break;
    run->fileOfPart.push_back(*at);
  }
  // A split's parts: all as long as the first, but the last, which may be shorter.
  const auto lengthOf = [&](size_t k) {
    return kept.descriptions.at(kept.files[run->fileOfPart[k]]).length;
  };
  const uint64_t partSize = lengthOf(0);
  uint64_t total = 0;
  for (size_t k = 0; k < run->fileOfPart.size(); ++k) {
    const bool last = k + 1 == run->fileOfPart.size();
    // Sizes no file has (a forged set's) describe no run either.
    if (lengthOf(k) == 0 || lengthOf(k) > (uint64_t{1} << 62) || total > (uint64_t{1} << 62) ||
        (last ? lengthOf(k) > partSize : lengthOf(k) != partSize)) {
      PassOver(kept, notices);
      return std::nullopt;
    }
    total += lengthOf(k);
  }
  run->check = par2::CheckFiles(kept, FolderOf(naming.PartName(1)), owner, progress);

  RecoveryCheck check;
  check.naming = naming;
  check.owner = owner;
  check.run.partSize = static_cast<int64_t>(partSize);
  check.run.fileSize = static_cast<int64_t>(total);
  // A split into more parts than the file has bytes leaves empty parts after them, which a
  // set leaves out: they are the run's too.
  check.run.parts = static_cast<int64_t>(run->fileOfPart.size());
  for (struct stat st{}; ::lstat(naming.PartName(check.run.parts + 1).c_str(), &st) == 0 &&
                         S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == owner;) {
    ++check.run.parts;
  }
  // Whether any slice of a part there holds by the set: one that none does describes another
  // run's bytes, where every part may still be damaged a little and the set this run's.
  bool anyHolds = false, anyThere = false;
  for (size_t k = 0; k < run->fileOfPart.size(); ++k) {
    const par2::FileFound& found = run->check.files[run->fileOfPart[k]];
    anyThere = anyThere || found.present;
    anyHolds = anyHolds || (found.present && std::find(found.good.begin(), found.good.end(),
                                                       true) != found.good.end());
    if (found.Whole()) continue;
    const auto part = static_cast<int64_t>(k + 1);
    check.damaged.push_back(part);
    check.damageNames.push_back(
        Fill(Tr("part {q0}: {1}"), {naming.PartName(part), WhyDamaged(found.path, found, owner)}));
  }
  if (anyThere && !anyHolds) {
    PassOver(kept, notices);
    return std::nullopt;
  }
  check.par2 = std::move(run);
  return check;
}

}  // namespace

std::optional<RecoveryCheck> CheckWithPar2(const RunNaming& naming, uid_t owner,
                                           std::vector<std::string>& notices,
                                           const par2::ReadProgress& progress) {
  const std::vector<std::string> files = Par2FilesOf(naming, owner, notices);
  return CheckWithPar2(naming, owner, files, notices, progress);
}

std::optional<RecoveryCheck> CheckWithPar2(const RunNaming& naming, uid_t owner,
                                           const std::vector<std::string>& files,
                                           std::vector<std::string>& notices,
                                           const par2::ReadProgress& progress) {
  if (files.empty()) return std::nullopt;
  std::vector<std::string> unreadable;
  std::vector<par2::RecoverySet> sets = par2::ReadRecoverySets(files, &unreadable);
  for (const std::string& path : unreadable) {
    notices.push_back(
        Fill(Tr("recovery part {q0} is damaged, or of another version; passed over"), {path}));
  }
  const std::string firstName = FileNameOf(naming.PartName(1));
  std::vector<RecoveryCheck> found;
  for (par2::RecoverySet& set : sets) {
    if (!set.Complete() || !FileNamed(set, firstName)) {
      if (!set.read.empty()) PassOver(set, notices);
      continue;
    }
    if (!set.conflicting.empty()) {
      throw Failure(Action::Merge, naming.PartName(1), Problem::RecoverySetsDisagree,
                    {set.conflicting[0], set.conflicting[1]});
    }
    if (std::optional<RecoveryCheck> check =
            Examine(std::move(set), naming, owner, notices, progress)) {
      // A set by which the run is whole is all a merge needs.
      if (check->damaged.empty()) return check;
      found.push_back(std::move(*check));
    }
  }
  if (found.empty()) return std::nullopt;
  // Two sets that would rebuild a part differently are two versions of the run: neither is
  // chosen over the other. A file's ID names only its first 16 KiB; its MD5 names it all.
  for (size_t s = 1; s < found.size(); ++s) {
    for (int64_t part : found[0].damaged) {
      const auto described = [&](const RecoveryCheck& check) -> std::optional<par2::Md5> {
        const auto k = static_cast<size_t>(part - 1);
        if (k >= check.par2->fileOfPart.size()) return std::nullopt;
        return check.par2->check.files[check.par2->fileOfPart[k]].description->whole;
      };
      if (described(found[0]) != described(found[s])) {
        throw Failure(Action::Merge, naming.PartName(1), Problem::RecoverySetsDisagree,
                      {found[0].par2->set.read.front(), found[s].par2->set.read.front()});
      }
    }
  }
  RecoveryCheck& check = found.front();
  if (!check.par2->check.Repairable()) {
    std::string list;
    for (int64_t part : check.damaged) {
      list += (list.empty() ? "" : ", ") + QuotedPath(naming.PartName(part));
    }
    throw Failure(Action::Merge, naming.PartName(1), Problem::TooManyDamaged,
                  {list, std::to_string(check.par2->check.recoverySlices)});
  }
  return std::move(check);
}

void RebuildFromPar2(const RecoveryCheck& check, const std::vector<int64_t>& parts,
                     const std::vector<const OpenFile*>& into, const std::vector<int64_t>& offsets,
                     const par2::ReadProgress& progress) {
  const Par2Run& run = *check.par2;
  std::vector<par2::RebuildTarget> targets;
  for (size_t d = 0; d < parts.size(); ++d) {
    targets.push_back({run.fileOfPart[static_cast<size_t>(parts[d] - 1)], into[d], offsets[d]});
  }
  if (!par2::RebuildFiles(run.check, targets, progress)) {
    throw Failure(Action::Merge, check.naming.PartName(1), Problem::RebuiltPartWrong,
                  {check.naming.PartName(parts.front())});
  }
}

}  // namespace quarvel
