// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/failure.h"
#include "engine/naming.h"

namespace quarvel {
namespace {

// One row holds an input path and what the three readers return for it, in the order name,
// directory, extension; the rows are filled by position, so the field order matters.
struct PathRow {
  std::string path, name, directory, extension;
};

// Only a forward slash ends a folder, and the extension runs from the last dot after that slash.
// So "/d.old/notes" has no extension, while "a.d\x" has the extension ".d\x" because the backslash
// counts as an ordinary character.
TEST(Naming, PathComponentsCutAtTheLastDelimiter) {
  const PathRow rows[] = {
      {"/data/report.pdf._1", "report.pdf._1", "/data/", "._1"},
      {"report._1", "report._1", "", "._1"},
      {"/home/u/a.tar.gz", "a.tar.gz", "/home/u/", ".gz"},
      {"/d.old/notes", "notes", "/d.old/", ""},
      // A backslash or a colon is a character of the name, not a folder's end.
      {"/b/backup 12:30.tar._1", "backup 12:30.tar._1", "/b/", "._1"},
      {R"(/b/back\slash.bin)", R"(back\slash.bin)", "/b/", ".bin"},
      {R"(C:\Data\report.pdf)", R"(C:\Data\report.pdf)", "", ".pdf"},
      {R"(a.d\x)", R"(a.d\x)", "", R"(.d\x)"},
      {"name.", "name.", "", "."},
      {"", "", "", ""},
      {"/", "", "/", ""},
      {".hidden", ".hidden", "", ".hidden"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(FileNameOf(r.path), r.name);
    EXPECT_EQ(DirectoryOf(r.path), r.directory);
    EXPECT_EQ(ExtensionOf(r.path), r.extension);
    // The directory keeps its closing slash, so putting the two halves together gives back the
    // path with no character lost or added.
    EXPECT_EQ(DirectoryOf(r.path) + FileNameOf(r.path), r.path);
  }
}

// The last name has no dot of its own, so ".xml" is appended; the dot in the folder "v1.2" must
// not be taken for the start of an extension.
TEST(Naming, ChangeExtensionReplacesOrAppends) {
  EXPECT_EQ(ChangeExtension("/opt/q/quarvel", ".xml"), "/opt/q/quarvel.xml");
  EXPECT_EQ(ChangeExtension("/tools/app.exe", ".xml"), "/tools/app.xml");
  EXPECT_EQ(ChangeExtension("/opt/v1.2/quarvel", ".xml"), "/opt/v1.2/quarvel.xml");
}

TEST(Naming, PartNamesAndTheFirstPartTest) {
  // PartFileName appends to the full name and keeps ".pdf", unlike NextPartFileName, which
  // replaces the extension.
  EXPECT_EQ(PartFileName("/data/report.pdf", 12), "/data/report.pdf._12");
  EXPECT_EQ(PartFileName("/d/report.pdf", 1), "/d/report.pdf._1");
  // After "._" the number is 1 with any zero padding, or zeros alone if there are at least two.
  // Without the underscore at least three digits are needed, as in "v.7z.001" or "v.000".
  for (const char* yes : {"a._1", "/x/a.b._1", "._1", "report.pdf._1", "/b/12:30._1", "a._01",
                          "a._001", "v.7z.001", "/d/x.0001", "a._00", "a._000", "v.000"}) {
    EXPECT_TRUE(IsFirstPartName(yes)) << yes;
  }
  // The near misses mark the limits: "a._0" and "a.00" are too short to count from zero, "a.01" is
  // too short for a bare number, "a._010" is part ten or so of a run, and "/d._1/a" carries the
  // mark in its folder only.
  for (const char* no : {"a._10", "a._1.txt", "a", "/d._1/a", "report.pdf", "a.01", "a.1", "a.0011",
                         "a._011", "a.002", "a._0", "a.00x1", "a.00", "a._010"}) {
    EXPECT_FALSE(IsFirstPartName(no)) << no;
  }
}

// Other tools' runs keep their separator and padding; a name in another padding is no part
// of the run, so a gap is never hidden by a file of another run.
TEST(Naming, RunsOfOtherToolsAreNamedAsTheirFirstPart) {
  // The far part is picked to outgrow the padding where there is any: part 100 of a two-digit run
  // and part 1000 of a three-digit run get one digit more, with no zeros in front.
  const struct {
    const char* first;
    const char* stem;
    const char* second;
    int64_t far;
    const char* farName;
  } runs[] = {
      {"/d/a._1", "/d/a", "/d/a._2", 12, "/d/a._12"},
      {"/d/a._01", "/d/a", "/d/a._02", 100, "/d/a._100"},
      {"/d/v.7z.001", "/d/v.7z", "/d/v.7z.002", 1000, "/d/v.7z.1000"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.first);
    const auto naming = RunNamingOf(run.first);
    // An empty optional must stop the test here, since the following lines dereference it.
    ASSERT_TRUE(naming.has_value());
    EXPECT_EQ(naming->stem, run.stem);
    EXPECT_EQ(MergedFileName(run.first), FileNameOf(run.stem));
    EXPECT_EQ(naming->PartName(2), run.second);
    EXPECT_EQ(NextPartFileName(run.first, 2), run.second);
    EXPECT_EQ(naming->PartName(run.far), run.farName);
    // Any member of the run can serve as the starting name, not just the first. For "/d/a._01" the
    // name passed in is "/d/a._99", and asking for part 100 gives "/d/a._100".
    EXPECT_EQ(NextPartFileName(naming->PartName(run.far - 1), run.far), run.farName);
    // NumberOf is the inverse of PartName but takes a bare file name, so the folder is cut off
    // first.
    EXPECT_EQ(naming->NumberOf(FileNameOf(run.farName)), run.far);
  }
  // GNU split -d counts from 0: part k carries the number k - 1, and a name below the
  // first's is no part.
  const struct {
    const char* first;
    const char* joined;
    const char* second;
    int64_t far;
    const char* farName;
  } fromZero[] = {
      {"/d/a._00", "a", "/d/a._01", 101, "/d/a._100"},
      {"/d/v.000", "v", "/d/v.001", 1001, "/d/v.1000"},
  };
  for (const auto& run : fromZero) {
    SCOPED_TRACE(run.first);
    const auto naming = RunNamingOf(run.first);
    ASSERT_TRUE(naming.has_value());
    EXPECT_EQ(naming->PartName(1), run.first);
    EXPECT_EQ(naming->PartName(2), run.second);
    // Part numbers stay one-based for the caller while the digits lag by one: part 101 of the run
    // starting at "/d/a._00" is "/d/a._100".
    EXPECT_EQ(naming->PartName(run.far), run.farName);
    EXPECT_EQ(naming->NumberOf(FileNameOf(run.first)), 1);
    EXPECT_EQ(naming->NumberOf(FileNameOf(run.farName)), run.far);
    EXPECT_EQ(MergedFileName(run.first), run.joined);
  }
  // Zero means the name is no part of the run. The five cases are a number below the first, too
  // little padding, padding in an unpadded run, a zero in front of a number that already fills the
  // width, and another stem.
  EXPECT_EQ(RunNamingOf("a._01")->NumberOf("a._00"), 0);
  EXPECT_EQ(RunNamingOf("a._01")->NumberOf("a._2"), 0);
  EXPECT_EQ(RunNamingOf("a._1")->NumberOf("a._02"), 0);
  EXPECT_EQ(RunNamingOf("v.001")->NumberOf("v.0100"), 0);
  EXPECT_EQ(RunNamingOf("v.001")->NumberOf("w.002"), 0);
}

TEST(Naming, MergedNameAndOutputPath) {
  EXPECT_EQ(MergedFileName("/data/report.pdf._1"), "report.pdf");
  EXPECT_EQ(MergedOutputPath("/data/report.pdf._1", "report.pdf"), "/data/report.pdf");
  // With nothing before the part mark the joined name is empty, and the output path built from it
  // is then the folder itself.
  EXPECT_EQ(MergedFileName("/data/._1"), "");
  EXPECT_EQ(MergedOutputPath("/data/._1", ""), "/data/");
  // The joined file stays in the first part's folder, whatever its name holds.
  EXPECT_EQ(MergedOutputPath("/b/backup 12:30.tar._1", MergedFileName("/b/backup 12:30.tar._1")),
            "/b/backup 12:30.tar");
  EXPECT_EQ(MergedOutputPath(R"(/b/x\y._1)", MergedFileName(R"(/b/x\y._1)")), R"(/b/x\y)");
  EXPECT_EQ(MergedOutputPath("report._1", MergedFileName("report._1")), "report");
}

// A name that is no part yet loses its ordinary extension, so "report.pdf" becomes "report._2"; in
// "report.pdf._9" just the part mark is the extension, and ".pdf" survives.
TEST(Naming, NextPartReplacesTheExtension) {
  EXPECT_EQ(NextPartFileName("/data/report.pdf", 2), "/data/report._2");
  EXPECT_EQ(NextPartFileName("notes", 2), "notes._2");
  EXPECT_EQ(NextPartFileName("/data.old/notes", 2), "/data.old/notes._2");
  EXPECT_EQ(NextPartFileName("/data/report.pdf._9", 10), "/data/report.pdf._10");
  EXPECT_EQ(NextPartFileName("/b/12:30.tar._1", 2), "/b/12:30.tar._2");
}

TEST(Naming, OneSizeReaderForStoredTypedAndOptionSizes) {
  struct Row {
    std::string text;
    int64_t bytes;
  };
  // A lone letter or one with "iB" is a power of 1024, a letter with "B" a power of 1000, and "b"
  // is 512 bytes. In "0x1B" the B is a hex digit, not a unit. "8388607T" is the largest T count
  // that fits, as 8388608 times 2^40 is exactly 2^63.
  const Row valid[] = {
      {"695000", 695000},
      {" 3000000000", 3000000000},
      {"$FF", 255},
      {"0x1B", 27},
      {"10MB", 10000000},
      {"10M", 10 << 20},
      {"4kB", 4000},
      {"4KiB", 4096},
      {"-1K", -1024},
      {"0x10K", 16 << 10},
      {"8388607T", int64_t{8388607} << 40},
      {"3P", int64_t{3} << 50},
      {"7E", int64_t{7} << 60},
      {"1EiB", int64_t{1} << 60},
      {"9EB", 9000000000000000000},
      {"1b", 512},
      {"9223372036854775807", INT64_MAX},
  };
  for (const Row& row : valid) EXPECT_EQ(ParseSize(row.text), row.bytes) << row.text;
  // Blanks are refused between number and unit and at the end, though one in front is read.
  // "18014398509481984b" is 2^54 times 2^9, again one past the largest value.
  for (const char* text :
       {"", "K", "MB", "10XB", "10 MB", "10MB ", "8388608T", "1.5M", "1mb", "10KiBB",
        "9223372036854775808", "8E", "10EB", "b", "1bB", "1biB", "18014398509481984b"}) {
    try {
      ParseSize(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const Failure& failure) {
      // The message quotes the whole text with its unit, not just the digits that were being read.
      EXPECT_EQ(std::string(failure.what()), "\"" + std::string(text) + "\" is an invalid integer");
    }
  }
}

TEST(Naming, NumberOfPartsRoundsUp) {
  struct Row {
    int64_t size, splitSize, parts;
  };
  // A remainder adds one to the truncated quotient: 10 by 3 is 3, then 4, and 10 by -3 is -3, then
  // -2. The last row needs a count wider than 32 bits.
  const Row rows[] = {{10, 3, 4},           {9, 3, 3},
                      {1000000, 695000, 2}, {0, 695000, 0},
                      {695000, 695000, 1},  {695001, 695000, 2},
                      {10, -3, -2},         {int64_t{5} << 40, 1, int64_t{5} << 40}};
  for (const auto& r : rows) {
    EXPECT_EQ(NumberOfPartsFor(r.size, r.splitSize), r.parts) << r.size << "/" << r.splitSize;
  }
  // The inner catch checks the message and throws again, so that the outer macro can still check
  // the type.
  EXPECT_THROW(
      {
        try {
          NumberOfPartsFor(10, 0);
        } catch (const Failure& f) {
          EXPECT_STREQ(f.what(), "Division by zero");
          throw;
        }
      },
      Failure);
  // The one quotient that does not fit 64 bits wraps instead of trapping.
  EXPECT_EQ(NumberOfPartsFor(INT64_MIN, -1), INT64_MIN);
}

TEST(Naming, SplitSizeGivesEveryPartRoom) {
  struct Row {
    int64_t size;
    int32_t parts;
    int64_t splitSize;
  };
  // The size is the quotient plus the remainder, not the quotient rounded up: 100 in 7 parts gives
  // 14 + 2 = 16, where rounding up would give 15. So a file may fill fewer parts than asked: 11 in
  // 6 parts gives size 6, which NumberOfPartsFor turns into 2 parts.
  const Row rows[] = {
      {10, 2, 5},   {11, 2, 6},   {10, 3, 4}, {10, 4, 4},           {11, 6, 6},
      {100, 7, 16}, {5, 1000, 5}, {0, 7, 0},  {1000000, 3, 333334}, {5000000000, 2, 2500000000}};
  for (const auto& r : rows) {
    EXPECT_EQ(SplitSizeFor(r.size, r.parts), r.splitSize) << r.size << "/" << r.parts;
    // The requested count of parts at this size must hold the whole file; the product is computed
    // in 64 bits because splitSize is.
    EXPECT_GE(r.parts * r.splitSize, r.size);
  }
  EXPECT_THROW(SplitSizeFor(10, 0), Failure);
}

TEST(Naming, NumberTextsThatRead) {
  struct Row {
    std::string text;
    int64_t value64;
  };
  // Blanks and tabs may lead, then a sign, then a base mark: "$", "x" or "0x" for hex, "%" for
  // binary, "&" for octal, so "&52" is 5 * 8 + 2 = 42. Marked numbers may fill all 64 bits and are
  // read as two's complement, which makes sixteen F digits -1.
  const Row rows[] = {
      {" 42", 42},
      {"+42", 42},
      {"$2A", 42},
      {"0x2A", 42},
      {"0X2a", 42},
      {"x2A", 42},
      {"X2a", 42},
      {"0042", 42},
      {"\t \t42", 42},
      {"%101010", 42},
      {"&52", 42},
      {"-42", -42},
      {"-$2A", -42},
      {"2147483648", 2147483648},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"$8000000000000000", INT64_MIN},
      {"0", 0},
      {"-0", 0},
      {std::string(250, '0') + "7", 7},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ParseInt64(r.text), r.value64) << '[' << r.text << ']';
  }
  EXPECT_EQ(ParseInt32("-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseInt32("2147483647"), INT32_MAX);
  // The bit pattern is taken at 32 bits here, so eight F digits are -1, while ParseInt64 has room
  // to hold them as a positive number.
  EXPECT_EQ(ParseInt32("$FFFFFFFF"), -1);
  EXPECT_EQ(ParseInt32("$80000000"), INT32_MIN);
  // Negating the lowest 32-bit value wraps back to itself.
  EXPECT_EQ(ParseInt32("-$80000000"), INT32_MIN);
  EXPECT_EQ(ParseInt32("%11111111111111111111111111111111"), -1);
  EXPECT_EQ(ParseInt32(" 695000"), 695000);
}

TEST(Naming, NumberTextsThatFailNameTheWholeText) {
  // A newline is not a leading blank, and nothing may stand between sign and digits. The last text
  // has the value 1 but is 256 characters long and fails, whereas 251 characters with leading
  // zeros are read above.
  const std::string bad64[] = {"42 ",
                               "4 2",
                               "-",
                               "",
                               "   ",
                               "+",
                               "$",
                               "0x",
                               "%",
                               "&",
                               "%102",
                               "&8",
                               "12a",
                               "$G",
                               "- 5",
                               "--5",
                               "+-5",
                               " \n5",
                               "5\t",
                               "1e3",
                               "1.5",
                               "9223372036854775808",
                               "-9223372036854775809",
                               "$10000000000000000",
                               std::string(255, '0') + "1"};
  for (const auto& text : bad64) {
    try {
      ParseInt64(text);
      ADD_FAILURE() << "read [" << text << "]";
    } catch (const Failure& f) {
      EXPECT_EQ(std::string(f.what()), "\"" + text + "\" is an invalid integer");
    }
  }
  // The first three are just outside the 32-bit range; ParseInt64 reads "2147483648" without
  // trouble.
  for (const char* text : {"2147483648", "-2147483649", "$100000000", "abc"}) {
    EXPECT_THROW(ParseInt32(text), Failure) << text;
  }
  try {
    ParseInt32("");
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "\"\" is an invalid integer");
  }
}

TEST(Naming, FormatInt64IsPlainDecimal) {
  EXPECT_EQ(FormatInt64(0), "0");
  EXPECT_EQ(FormatInt64(1000000), "1000000");
  EXPECT_EQ(FormatInt64(-42), "-42");
  // The lowest value has no positive counterpart in 64 bits, so its digits cannot come from simply
  // negating it.
  EXPECT_EQ(FormatInt64(INT64_MIN), "-9223372036854775808");
}

}  // namespace
// What reaches a terminal: a name it would only show comes out as it is; what it would act
// on (a title, a cleared screen, a line break faking a line) comes out escaped.
TEST(Naming, TerminalSafeEscapesWhatATerminalWouldActOn) {
  // Controls with a short C escape use it, and other bytes become three octal digits. The fixed
  // width keeps "\2332Jy" readable as byte 233 followed by "2Jy". The NUL row passes its length
  // because a plain literal would end at the NUL, and the C1 literal is split so that "2" is not
  // taken into the hex escape.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"report.pdf._1", "report.pdf._1"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 a\\b",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 a\\b"},
      {"a\033]0;title\007\033[2Jb", "a\\033]0;title\\a\\033[2Jb"},
      {"line\nfake\r\t", "line\\nfake\\r\\t"},
      // A backslash stays as it is in a plain name, and is doubled beside an escape.
      {"a\\n", "a\\n"},
      {"a\\n\n", "a\\\\n\\n"},
      {std::string("nul\0del\x7f", 8), "nul\\000del\\177"},
      // C1 controls, of which U+009B starts a control sequence on some terminals.
      {"x\xc2\x9b"
       "2Jy",
       "x\\302\\2332Jy"},
      // Bytes that are no UTF-8: stray, overlong, a surrogate, cut short.
      {"x\xffy\xc0\xafz\xed\xa0\x80w\xe2\x82", "x\\377y\\300\\257z\\355\\240\\200w\\342\\202"},
  };
  // The failure note prints the escaped form, so a failing row does not send its raw control bytes
  // through the note.
  for (const auto& [text, shown] : rows) EXPECT_EQ(TerminalSafe(text), shown) << shown;
}

}  // namespace quarvel
