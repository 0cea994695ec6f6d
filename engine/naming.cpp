// SPDX-License-Identifier: MIT
#include "engine/naming.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <limits>

#include "engine/failure.h"

namespace quarvel {
namespace {

// Only the slash separates folders here: a backslash or a colon is part of a file's name
// ("backup 12:30.tar"), and cutting there would put the merged file in another folder.
bool IsDelimiter(char c) { return c == '/'; }

// Index just past the last delimiter, 0 when there is none.
size_t NameStart(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsDelimiter(path[i - 1])) return i;
  }
  return 0;
}

// Index of the dot that starts the extension, npos when there is none.
size_t ExtensionStart(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '.') return i - 1;
    if (IsDelimiter(c)) break;
  }
  return std::string::npos;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Reads a number text of the given bit width; the result is the value's two's-complement
// bit pattern in the low `bits` bits.
uint64_t ParseBits(const std::string& text, int bits) {
  const auto invalid = [&] { return Failure(Action::ReadNumber, text, Problem::None); };
  if (text.size() > 255) throw invalid();
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size()) {
    const char c = text[i];
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16;
      ++i;
    } else if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (c == '%') {
      base = 2;
      ++i;
    } else if (c == '&') {
      base = 8;
      ++i;
    }
  }
  if (i == text.size()) throw invalid();
  // Decimal values must fit the signed range; other bases may use every bit.
  const uint64_t widthMask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const uint64_t limit = base == 10 ? (widthMask >> 1) + (negative ? 1 : 0) : widthMask;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit >= base) throw invalid();
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      throw invalid();
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (negative) value = ~value + 1;
  return value & widthMask;
}

// Truncating division that wraps instead of overflowing for the one quotient that does not fit.
int64_t Divide(int64_t a, int64_t b) {
  if (b == 0) throw Failure(Action::Divide, "", Problem::None);
  if (b == -1) return static_cast<int64_t>(~static_cast<uint64_t>(a) + 1);
  return a / b;
}
int64_t Remainder(int64_t a, int64_t b) {
  if (b == 0) throw Failure(Action::Divide, "", Problem::None);
  if (b == -1) return 0;
  return a % b;
}

}  // namespace

std::string FileNameOf(const std::string& path) { return path.substr(NameStart(path)); }

std::string DirectoryOf(const std::string& path) { return path.substr(0, NameStart(path)); }

std::string FolderOf(const std::string& path) {
  const size_t start = NameStart(path);
  return start == 0 ? "." : start == 1 ? "/" : path.substr(0, start - 1);
}

std::string ExtensionOf(const std::string& path) {
  const size_t dot = ExtensionStart(path);
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string ChangeExtension(const std::string& path, const std::string& ext) {
  const size_t dot = ExtensionStart(path);
  return (dot == std::string::npos ? path : path.substr(0, dot)) + ext;
}

std::string PartFileName(const std::string& source, int64_t i) {
  return source + "._" + std::to_string(i);
}

namespace {

// A name that ends in a part number as runs write it, "._" and digits or "." and three digits
// or more: its run's naming, as wide as its `digits`.
std::optional<RunNaming> NumberedName(const std::string& path, std::string& digits) {
  const std::string ext = ExtensionOf(path);
  const std::string separator = ext.starts_with("._") ? "._" : ".";
  digits = ext.substr(std::min(ext.size(), separator.size()));
  // ".01" is too common a name to be taken for a part.
  if (digits.size() < (separator == "._" ? 1u : 3u) ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return RunNaming{path.substr(0, path.size() - ext.size()), separator, digits.size()};
}

}  // namespace

std::optional<RunNaming> RunNamingOf(const std::string& firstPart) {
  std::string digits;
  const std::optional<RunNaming> naming = NumberedName(firstPart, digits);
  if (!naming) return std::nullopt;
  // Counted from 0, as GNU split -d counts: zeros only, and padded.
  if (digits.find_first_not_of('0') == std::string::npos && digits.size() >= 2) {
    RunNaming fromZero = *naming;
    fromZero.first = 0;
    return fromZero;
  }
  // The number 1: unpadded for Quarvel's own and GNU's runs, else zeros and a final 1.
  if (digits.back() != '1' || digits.find_first_not_of('0') != digits.size() - 1) {
    return std::nullopt;
  }
  return naming;
}

RunNaming SplitNaming(const std::string& stem, bool numbered) {
  return numbered ? RunNaming{stem, ".", 3} : RunNaming{stem, "._", 1};
}

std::string RunNaming::PartName(int64_t k) const {
  std::string number = std::to_string(k - 1 + first);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return stem + separator + number;
}

int64_t RunNaming::NumberOf(const std::string& fileName) const {
  const std::string prefix = FileNameOf(stem) + separator;
  if (fileName.size() <= prefix.size() || !fileName.starts_with(prefix)) return 0;
  const std::string digits = fileName.substr(prefix.size());
  // Written as PartName writes it, and nothing else: "._01" is no part of a "._1" run.
  if (digits.size() < width || (digits.size() > width && digits[0] == '0') ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  int64_t number = 0;
  for (char c : digits) {
    // Beyond any run that can exist, and still above every smaller number.
    number = number > INT64_MAX / 10 - 1 ? INT64_MAX : number * 10 + (c - '0');
  }
  if (number < first) return 0;
  return number == INT64_MAX ? number : number - first + 1;
}

bool IsFirstPartName(const std::string& name) { return RunNamingOf(name).has_value(); }

std::string MergedFileName(const std::string& firstPart) {
  if (const auto naming = RunNamingOf(firstPart)) return FileNameOf(naming->stem);
  const std::string name = FileNameOf(firstPart);
  return name.size() >= 3 ? name.substr(0, name.size() - 3) : std::string();
}

std::string MergedOutputPath(const std::string& firstPart, const std::string& mergedName) {
  return DirectoryOf(firstPart) + mergedName;
}

std::string NextPartFileName(const std::string& previous, int64_t i) {
  // A part of a numbered run keeps its separator and padding ("._09" to "._10", ".099" to
  // ".100"); any other name takes "._" and the number in place of its extension.
  std::string digits;
  if (const auto naming = NumberedName(previous, digits)) return naming->PartName(i);
  return ChangeExtension(previous, "._" + std::to_string(i));
}

int64_t NumberOfPartsFor(int64_t fileSize, int64_t defaultSplitSize) {
  const int64_t whole = Divide(fileSize, defaultSplitSize);
  return Remainder(fileSize, defaultSplitSize) > 0 ? whole + 1 : whole;
}

int64_t SplitSizeFor(int64_t fileSize, int32_t numberOfParts) {
  const int64_t n = numberOfParts;
  const int64_t quotient = Divide(fileSize, n);
  const int64_t remainder = Remainder(fileSize, n);
  return static_cast<int64_t>(static_cast<uint64_t>(quotient) + static_cast<uint64_t>(remainder));
}

int32_t ParseInt32(const std::string& text) {
  return static_cast<int32_t>(static_cast<uint32_t>(ParseBits(text, 32)));
}

int64_t ParseInt64(const std::string& text) { return static_cast<int64_t>(ParseBits(text, 64)); }

std::string FormatInt64(int64_t value) { return std::to_string(value); }

int64_t ParseSize(const std::string& text) {
  const auto invalid = [&] { return Failure(Action::ReadNumber, text, Problem::None); };
  // A plain number first: "0x1B" is a number of its own, not 0x1 bytes of some unit, and
  // every text that was ever stored reads as it did.
  try {
    return ParseInt64(text);
  } catch (const Failure&) {
  }
  // The unit at its end: GNU's block of 512 bytes (b, its one lowercase-only unit, with no B
  // or iB after it), or a power of 1024 (K, KiB) or of 1000 (KB).
  const bool block = !text.empty() && text.back() == 'b';
  size_t unitLength = 1;
  if (!block && text.ends_with("iB")) {
    unitLength = 3;
  } else if (!block && text.ends_with("B")) {
    unitLength = 2;
  }
  if (text.size() <= unitLength) throw invalid();
  int64_t base = 512;
  std::ptrdiff_t powers = 0;  // times `base` beyond the first
  if (!block) {
    static constexpr char kPowers[] = "KMGTPE";
    const char* letter = std::strchr(
        kPowers, std::toupper(static_cast<unsigned char>(text[text.size() - unitLength])));
    if (!letter || *letter == '\0') throw invalid();
    base = unitLength == 2 ? 1000 : 1024;
    powers = letter - kPowers;
  }
  int64_t value = 0;
  try {
    value = ParseInt64(text.substr(0, text.size() - unitLength));
  } catch (const Failure&) {
    throw invalid();
  }
  for (; powers >= 0; --powers) {
    if (value > std::numeric_limits<int64_t>::max() / base ||
        value < std::numeric_limits<int64_t>::min() / base) {
      throw invalid();
    }
    value *= base;
  }
  return value;
}

namespace {

// The length of the UTF-8 sequence at `at`, or 0 where none starts there (a stray byte, an
// overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  uint32_t point = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xc0) != 0x80) return 0;
    point = point << 6 | (byte(at + k) & 0x3f);
  }
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  if (overlong || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) return 0;
  return length;
}

void AppendOctal(std::string& out, unsigned char c) {
  out += '\\';
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

}  // namespace

std::string TerminalSafe(const std::string& text) {
  // Where something is escaped, so is a backslash: "\\n" then stays apart from "\n".
  const auto shownAsIs = [&text](size_t at, size_t length) {
    const auto c = static_cast<unsigned char>(text[at]);
    // A C1 control is U+0080..U+009F, written as 0xC2 0x80..0x9F.
    const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
    return (length == 1 && c >= 0x20 && c != 0x7f) || (length > 1 && !c1);
  };
  bool plain = true;
  for (size_t at = 0; at < text.size() && plain;) {
    const size_t length = Utf8Length(text, at);
    plain = length > 0 && shownAsIs(at, length);
    at += length;
  }
  if (plain) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8Length(text, at);
    if (length == 1 && c == '\\') {
      out += "\\\\";
    } else if (length > 0 && shownAsIs(at, length)) {
      out.append(text, at, length);
    } else if (length == 0) {
      AppendOctal(out, c);
      at += 1;
      continue;
    } else {
      static constexpr char kNamed[] = "abtnvfr";
      for (size_t k = 0; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if (b >= 7 && b <= 13) {
          out += '\\';
          out += kNamed[b - 7];
        } else {
          AppendOctal(out, b);
        }
      }
    }
    at += length;
  }
  return out;
}

}  // namespace quarvel
