// SPDX-License-Identifier: MIT
// Part file names, the size arithmetic of a split and the reading and writing of number
// texts. Pure functions over byte strings and integers; nothing here touches a file.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

// Backslash, slash and colon all delimit path components, so names written on other
// desktops are cut the same way everywhere.
std::string FileNameOf(const std::string& path);
std::string DirectoryOf(const std::string& path);
std::string ExtensionOf(const std::string& path);
std::string ChangeExtension(const std::string& path, const std::string& ext);

std::string PartFileName(const std::string& source, int64_t i);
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

// What a number control makes of a 64-bit count: its low 32 bits as a signed value.
inline int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace quarvel
