// SPDX-License-Identifier: MIT
// What Execute will do on the Split and Merge pages, one value a page: the page's fields are
// drawn from it, and a handler works a new one out in full before it takes its place, so
// that one that fails on the way changes nothing. What a command line or a handed-over
// request asks of a file becomes the same value here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/splitmerge.h"
#include "form/request.h"

namespace quarvel {

// The numbers of parts the window offers, to which a dropped file's pairing is clamped.
constexpr int32_t kFewestPartsOffered = 1;
constexpr int32_t kMostPartsOffered = 1000;

// What every split from the window and from "Open with" writes besides its parts, as the
// Configurations page sets it; a request of the command line brings its own.
struct SplitChoices {
  bool numbered = false;  // NAME.001, … rather than NAME._1, …
  ChecksumFile checksum = ChecksumFile::Sfv;
  int recovery = 0;          // recovery slices of a PAR2 set; 0: none
  int recoveryPercent = 0;   // or this share of the parts, in percent
  bool joinScripts = false;  // NAME.join.sh and NAME.join.cmd for a recipient with no tool
  bool operator==(const SplitChoices&) const = default;
};

struct SplitPlan {
  std::string source;                 // the file to split; empty: nothing to split
  std::optional<int64_t> sourceSize;  // its size, once it could be read
  int64_t partSize = 0;               // bytes in each part
  int64_t parts = 1;                  // at the least; more where the size needs them
  bool partsChangeable = false;       // the number of parts is the user's to set
  std::string folder;                 // where the parts go; empty: beside the source
  std::string name;                   // the parts' name, where not the source's (standard input)
  SplitChoices choices;

  // The first part, as the page shows it: its name, in the chosen folder where one is.
  std::string FirstPartShown() const;
  // What the parts' names start with.
  std::string PartsStem() const;
  // What the engine is told, besides the source and the part size.
  SplitOptions Options() const;
  bool operator==(const SplitPlan&) const = default;
};

struct MergePlan {
  std::string firstPart;  // as typed, chosen or dropped; empty: nothing to join
  std::string output;     // the joined file; empty while firstPart is no first part
  bool ask = false;       // a file already there is replaced only once the user says yes
  // The joined file as the page shows it: its name, beside the first part.
  std::string OutputShown() const;
  bool operator==(const MergePlan&) const = default;
};

// The Split page's plans, from `base` (whose folder and choices stay):
// a file chosen in the open dialog, in one part, its size read where it can be (where not,
// the split says why); a file dropped or typed, cut by the default split size, which fails
// where its size cannot be read (said first) or the default split size reads as none; the
// same plan for another number of parts; and one with nothing to split, whose number of
// parts stays as it was.
SplitPlan WithoutSource(SplitPlan base);
SplitPlan ChosenSplit(SplitPlan base, const std::string& file);
SplitPlan DroppedSplit(SplitPlan base, const std::string& file,
                       std::optional<int64_t> defaultSplitSize,
                       const std::string& defaultSplitSizeProblem);
SplitPlan WithParts(SplitPlan plan, int64_t parts);

// The Merge page's plan for a first part typed, chosen or dropped: joined beside it.
MergePlan MergeOf(const std::string& firstPart);

// What a request asks of one of its files. `asked` is none for the stored default operation
// (which takes the stored choices and the default split size, `defaultSplitSize`); an
// explicit one brings its own options. Fail as the file or the size fails to read.
SplitPlan RequestedSplit(const std::string& file, const Request* asked, SplitChoices stored,
                         std::optional<int64_t> defaultSplitSize,
                         const std::string& defaultSplitSizeProblem);
MergePlan RequestedMerge(const std::string& file, const Request* asked);

}  // namespace quarvel
