// SPDX-License-Identifier: MIT
#include "form/plans.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/stream.h"

namespace quarvel {

// Shown only, since the split itself takes its path from PartsStem. With a folder "/out", the
// source "/a/b.pdf" gives "/out/b.pdf._1", or "/out/b.pdf.001" when numbered; without a folder the
// bare name is shown.
std::string SplitPlan::FirstPartShown() const {
  if (source.empty()) return "";
  const std::string first = FileNameOf(source) + (choices.numbered ? ".001" : "._1");
  return folder.empty() ? first : folder + "/" + first;
}

// A name replaces the source's own only inside a chosen folder; without a folder the source path
// itself is the stem.
std::string SplitPlan::PartsStem() const {
  return folder.empty() ? source : folder + "/" + (name.empty() ? FileNameOf(source) : name);
}

SplitOptions SplitPlan::Options() const {
  SplitOptions options;
  options.checksum = choices.checksum;
  options.numbered = choices.numbered;
  options.recovery = choices.recovery;
  options.recoveryPercent = choices.recoveryPercent;
  if (!folder.empty()) options.partsStem = PartsStem();
  options.parts = parts;
  return options;
}

// Works on a copy of the page's plan, so the folder and choices already made carry over to the new
// file. An unreadable file is still taken: its part size is 0, and the unset sourceSize tells it
// from an empty file.
SplitPlan ChosenSplit(SplitPlan base, const std::string& file) {
  base.source = file;
  base.sourceSize.reset();
  try {
    base.sourceSize = ReadFileSize(file);
  } catch (const Failure&) {
    // Said when it is split, in the system's words.
  }
  base.partSize = base.sourceSize.value_or(0);
  // One part as large as the file, until WithParts divides it.
  base.parts = 1;
  base.partsChangeable = true;
  return base;
}

SplitPlan DroppedSplit(SplitPlan base, const std::string& file,
                       std::optional<int64_t> defaultSplitSize,
                       const std::string& defaultSplitSizeProblem) {
  // A file whose size cannot be read is said so first, in the system's words.
  const int64_t size = ReadFileSize(file);
  if (!defaultSplitSize) throw Failure(defaultSplitSizeProblem);
  base.source = file;
  base.sourceSize = size;
  base.partSize = *defaultSplitSize;
  // Only the count is clamped; partSize stays the default, so the two need not agree for a file
  // that needs more parts than are offered.
  base.parts = std::clamp<int64_t>(NumberOfPartsFor(size, base.partSize), kFewestPartsOffered,
                                   kMostPartsOffered);
  base.partsChangeable = true;
  return base;
}

// The count is not clamped here and must fit in 32 bits for the cast below. Without a source of
// known size, the part size stays as it was.
SplitPlan WithParts(SplitPlan plan, int64_t parts) {
  plan.parts = parts;
  if (!plan.source.empty() && plan.sourceSize) {
    plan.partSize = SplitSizeFor(*plan.sourceSize, static_cast<int32_t>(parts));
  }
  return plan;
}

SplitPlan WithoutSource(SplitPlan base) {
  base.source.clear();
  base.sourceSize.reset();
  base.partSize = 0;
  return base;
}

// An empty output marks a file that is no first part, and OutputShown then shows nothing.
MergePlan MergeOf(const std::string& firstPart) {
  if (!IsFirstPartName(firstPart)) return {firstPart, "", false};
  return {firstPart, MergedOutputPath(firstPart, MergedFileName(firstPart)), false};
}

std::string MergePlan::OutputShown() const { return output.empty() ? "" : FileNameOf(output); }

SplitPlan RequestedSplit(const std::string& file, const Request* asked, SplitChoices stored,
                         std::optional<int64_t> defaultSplitSize,
                         const std::string& defaultSplitSizeProblem) {
  SplitPlan plan;
  plan.source = file;
  plan.choices = stored;
  if (asked) {
    // A request's choices replace the stored ones as a whole, so an option it leaves out does not
    // fall back on the Configurations page. The values follow the member order of SplitChoices.
    plan.choices = {asked->numbered, asked->checksum, asked->recovery, asked->recoveryPercent,
                    asked->joinScripts};
    plan.folder = asked->output;
    plan.name = asked->streamName;
  }
  // An explicit size wins over a number of parts, and the file is not read here.
  if (asked && asked->splitSize > 0) {
    plan.partSize = asked->splitSize;
  } else if (asked && file == kStandardStream) {
    // A stream's size is known only at its end.
    if (!defaultSplitSize) throw Failure(defaultSplitSizeProblem);
    plan.partSize = *defaultSplitSize;
  } else if (asked && asked->parts > 0) {
    // What the window makes for that number of parts.
    const int64_t size = ReadFileSize(file);
    // Adding the remainder keeps the bytes from spilling into an extra part: 10 bytes in 3 parts
    // give 3 + 1 = 4, so the parts hold 4, 4 and 2.
    plan.partSize = size / asked->parts + size % asked->parts;
    plan.parts = asked->parts;
  } else {
    // The default split size, with the number of parts it gives for the file (which sets
    // the progress steps; the split writes as many as the file needs).
    if (!defaultSplitSize) throw Failure(defaultSplitSizeProblem);
    plan.partSize = *defaultSplitSize;
    const int64_t size = ReadFileSize(file);
    plan.parts = std::clamp<int64_t>(NumberOfPartsFor(size, plan.partSize), kFewestPartsOffered,
                                     kMostPartsOffered);
  }
  return plan;
}

MergePlan RequestedMerge(const std::string& file, const Request* asked) {
  MergePlan plan{file, MergedOutputPath(file, MergedFileName(file)), asked && asked->ask};
  if (asked && asked->output == kStandardStream) {
    plan.output = kStandardStream;
  } else if (asked && !asked->output.empty()) {
    struct stat folder {};
    // A path that does not exist yet fails stat and is taken as the output file's own name; a link
    // to a folder counts as a folder.
    const bool isFolder = ::stat(asked->output.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    plan.output = isFolder ? asked->output + "/" + MergedFileName(file) : asked->output;
  }
  return plan;
}

}  // namespace quarvel
