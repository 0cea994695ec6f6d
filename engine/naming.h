// SPDX-License-Identifier: MIT
// Part file names, the size arithmetic of a split and the reading and writing of number
// texts. Pure functions over byte strings and integers; nothing here touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarvel {

// Paths are cut at their last slash only, as the file system cuts them.
std::string FileNameOf(const std::string& path);
std::string DirectoryOf(const std::string& path);
// The folder a path names, for the system's calls: "." for a bare name, "/" for the root's
// entries (where DirectoryOf gives "" and "/").
std::string FolderOf(const std::string& path);
std::string ExtensionOf(const std::string& path);
std::string ChangeExtension(const std::string& path, const std::string& ext);

std::string PartFileName(const std::string& source, int64_t i);

// How the parts of a run are named, read from its first part: the stem, a separator and the
// part's number, zero-padded to `width` digits. Quarvel's own runs are STEM._1, STEM._2, …
// (width 1); other tools write STEM._01 … or STEM._001 … (GNU split --numeric-suffixes=1)
// and STEM.001 … (7-Zip's volumes and other splitters, three digits or more), and GNU
// split -d counts from 0: STEM._00 …, STEM.000 …. Parts are counted from 1 here whatever
// their names count from: part k is the k-th of the run.
struct RunNaming {
  std::string stem;       // the first part's path without its number: the joined file's
  std::string separator;  // "._" or "."
  size_t width = 1;
  int64_t first = 1;  // the number the first part's name carries: 1, or 0
  // Part k's path, its number padded to the width (longer where it needs more digits).
  std::string PartName(int64_t k) const;
  // The part (from 1) that a file name in the stem's folder names (as a listing gives it):
  // the stem's name, the separator, and digits written as PartName writes them; 0 for any
  // other name.
  int64_t NumberOf(const std::string& fileName) const;
};
// The run a split of Quarvel's writes for `stem`: STEM._1, … or, numbered, STEM.001, ….
RunNaming SplitNaming(const std::string& stem, bool numbered);
// The run a first part starts: one whose number is 1 in one of the forms above, or 0 in the
// padded ones (STEM._00, STEM.000; a bare STEM._0 is too likely someone's own name).
std::optional<RunNaming> RunNamingOf(const std::string& firstPart);
bool IsFirstPartName(const std::string& name);
std::string MergedFileName(const std::string& firstPart);
std::string MergedOutputPath(const std::string& firstPart, const std::string& mergedName);
std::string NextPartFileName(const std::string& previous, int64_t i);

// L div D, rounded up for a positive remainder. Throws "Division by zero" for D = 0.
int64_t NumberOfPartsFor(int64_t fileSize, int64_t defaultSplitSize);
// L div N plus L mod N, so N parts of that size always hold L bytes.
int64_t SplitSizeFor(int64_t fileSize, int32_t numberOfParts);

// Blanks and tabs, a sign, a base prefix ($ 0x 0X x X % &) and digits, nothing after.
// Non-decimal digits may fill every bit and read as two's complement.
int32_t ParseInt32(const std::string& text);
int64_t ParseInt64(const std::string& text);
std::string FormatInt64(int64_t value);

// The text with what a terminal would act on written out, as GNU tools write names in their
// messages: control characters (C0, DEL and C1) and bytes that are no UTF-8 as \ooo, or as
// \t, \n and the like, and then a backslash as \\. A text a terminal only shows comes out
// unchanged.
std::string TerminalSafe(const std::string& text);

// The one reader of a byte count, wherever it is typed or stored (the window, the stored
// default split size, -b): a number text as ParseInt64 reads it, or a decimal or prefixed
// number followed at once by a unit, K M G T P E (also k m g t p e, KiB … EiB) for powers of
// 1024, KB MB GB TB PB EB (also kB) for powers of 1000, and b for 512, as GNU split -b reads
// them. Fails with the invalid-integer message for anything else, a value beyond 64 bits
// included.
int64_t ParseSize(const std::string& text);

}  // namespace quarvel
