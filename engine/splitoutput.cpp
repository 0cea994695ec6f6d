// SPDX-License-Identifier: MIT
#include "engine/splitoutput.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "engine/earlieroutput.h"
#include "engine/failure.h"
#include "engine/replacement.h"

namespace quarvel {

void WriteChecksumFile(const RunNaming& naming, ChecksumFile kind, const std::vector<Digest>& parts,
                       const std::optional<Digest>& whole, mode_t mode, int umask) {
  std::string text;
  if (kind == ChecksumFile::Sfv) {
    text = "; " + FileNameOf(naming.stem) + ", split by Quarvel into " +
           std::to_string(parts.size()) + " parts\n";
  }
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
  if (kind == ChecksumFile::Sha256) text += ChecksumLine(*whole, FileNameOf(naming.stem));
  ReplacementFile file(ChecksumFileName(naming.stem, kind), {.mode = mode, .umask = umask});
  WriteAll(file.file(), text);
  file.Commit();
}

OpenFile WriteUnfinishedMarker(const std::string& stem, const std::string& cause, mode_t mode,
                               int umask) {
  std::string line = cause;
  std::replace(line.begin(), line.end(), '\n', ' ');
  OpenFile marker = OpenForCreating(UnfinishedSplitMarker(stem), mode, umask);
  WriteAll(marker, kUnfinishedText + line + (line.empty() ? "" : "\n"));
  return marker;
}

void CheckNamesFit(const RunNaming& naming, int64_t parts, const std::string& checksumFile,
                   const std::vector<std::string>& setNames) {
  const std::string& stem = naming.stem;
  const std::string folder = FolderOf(stem);
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t maxName = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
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

}  // namespace quarvel
