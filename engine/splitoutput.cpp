// SPDX-License-Identifier: MIT
#include "engine/splitoutput.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "engine/earlieroutput.h"
#include "engine/failure.h"
#include "engine/operation.h"
#include "engine/par2create.h"
#include "engine/replacement.h"

namespace quarvel {

// Writes and clears what stands beside a split's parts: the checksum file, the recovery set and
// the marker of an unfinished run. SplitStream calls CheckNamesFit before it writes anything, then
// holds the open marker while the parts, the checksum file and the set are made. EndSplit takes
// the marker away last on success, while LeaveUnfinished writes it again with the cause where the
// parts stay after a failure.
void WriteChecksumFile(const RunNaming& naming, ChecksumFile kind, const std::vector<Digest>& parts,
                       const std::optional<Digest>& whole, mode_t mode, int umask) {
  std::string text;
  if (kind == ChecksumFile::Sfv) {
    text = "; " + FileNameOf(naming.stem) + ", split by Quarvel into " +
           std::to_string(parts.size()) + " parts\n";
  }
  // Digests count from 0 and part names from 1: parts[0] belongs to part 1. The text is complete
  // before the file is opened, so a name that SFV cannot hold throws with nothing written.
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string name = FileNameOf(naming.PartName(static_cast<int64_t>(k + 1)));
    if (kind == ChecksumFile::Sfv) {
      const std::optional<std::string> line = SfvLine(parts[k], name);
      if (!line) throw Failure(Action::Split, naming.stem, Problem::SfvCannotName, {name});
      text += *line;
    } else {
      text += ChecksumLine(parts[k], name);
    }
  }
  // For Sha256 the caller must pass `whole` with a value; it is dereferenced unchecked.
  if (kind == ChecksumFile::Sha256) text += ChecksumLine(*whole, FileNameOf(naming.stem));
  ReplacementFile file(ChecksumFileName(naming.stem, kind), {.mode = mode, .umask = umask});
  WriteAll(file.file(), text);
  file.Commit();
}

OpenFile WriteUnfinishedMarker(const std::string& stem, const std::string& cause, mode_t mode,
                               int umask) {
  std::string line = cause;
  // Keeps the cause on one line, whatever the failure's text holds.
  std::replace(line.begin(), line.end(), '\n', ' ');
  OpenFile marker = OpenForCreating(UnfinishedSplitMarker(stem), mode, umask);
  WriteAll(marker, kUnfinishedText + line + (line.empty() ? "" : "\n"));
  return marker;
}

void CheckNamesFit(const RunNaming& naming, int64_t parts, const std::string& checksumFile,
                   const std::vector<std::string>& setNames) {
  const std::string& stem = naming.stem;
  const std::string folder = FolderOf(stem);
  // pathconf gives -1 both on an error and where there is no limit; NAME_MAX then stands in.
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t maxName = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  // The highest number has the most digits, so with 12 parts only the name of part 12 needs
  // checking. A count of 0 is checked as 1.
  std::vector<std::string> longest = {naming.PartName(std::max<int64_t>(parts, 1)),
                                      UnfinishedSplitMarker(stem)};
  if (!checksumFile.empty()) longest.push_back(checksumFile);
  if (!setNames.empty()) longest.push_back(setNames.back());
  for (const std::string& name : longest) {
    if (FileNameOf(name).size() > maxName) {
      throw Failure(Action::Create, name, ENAMETOOLONG);
    }
  }
}

std::vector<std::string> WriteSetOfParts(SplitMergeHost& host, const Stopped& stopped,
                                         const RunNaming& naming, int64_t count, int recovery,
                                         mode_t mode, int umask,
                                         const std::function<void(const std::string&)>& created) {
  std::vector<std::string> partNames;
  for (int64_t i = 1; i <= count; ++i) partNames.push_back(naming.PartName(i));
  par2::SetOptions set;
  set.mode = mode;
  set.umask = umask;
  // Stopped is thrown from inside this callback and ends WriteRecoverySet through it.
  set.progress = [&](uint64_t, uint64_t) {
    host.ProcessPendingEvents();
    StopWhenAsked(host, stopped);
  };
  std::vector<std::string> written = par2::WriteRecoverySet(partNames, naming.stem, recovery, set);
  for (const std::string& name : written) {
    if (created) created(name);
  }
  return written;
}

void EndSplit(const std::string& stem, EarlierFilesAside& aside, OpenFile& markerHeld) {
  // The marker goes last: if Remove throws, it still stands and a merge refuses the run.
  aside.Remove();
  markerHeld = OpenFile();
  if (::unlink(UnfinishedSplitMarker(stem).c_str()) != 0 && errno != ENOENT) {
    throw Failure(Action::Delete, UnfinishedSplitMarker(stem), errno);
  }
}

void LeaveUnfinished(const std::string& stem, const std::exception& failure,
                     const std::vector<std::string>& setWritten, OpenFile& markerHeld, mode_t mode,
                     int umask) noexcept {
  for (const std::string& name : setWritten) ::unlink(name.c_str());
  // The function is noexcept, so an exception leaving it would end the program.
  try {
    // Lets go of the held marker first, as the next line opens the same file anew.
    markerHeld = OpenFile();
    WriteUnfinishedMarker(stem, WithReason(failure), mode, umask).CloseChecked();
  } catch (const std::exception&) {
    // It still says that the split did not finish.
  }
}

}  // namespace quarvel
