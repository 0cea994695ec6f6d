// SPDX-License-Identifier: MIT
// The command line as GNU tools read theirs, and the terminal's report, without a process.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/report.h"

namespace quarvel {
namespace {

// Each row goes through ParseSizeOption alone, without the rest of the command line. The rows fix
// the unit rule: a bare letter or one followed by iB multiplies by powers of 1024, while a
// following B makes it powers of 1000, so 10K is 10240 and 10KB is 10000. A small k is taken like
// K, but a small m is refused.
TEST(CommandLineOptions, SizesReadAsGnuSplitReadsThem) {
  struct Row {
    std::string text;
    // nullopt means the text is refused. Zero is refused too, so no row expects 0 bytes.
    std::optional<int64_t> bytes;
  };
  // The units are 64-bit so that the products in the table are too: 4095 * M is 4293918720,
  // already more than a signed 32-bit number holds.
  const int64_t K = 1024, M = K * K, G = M * K;
  // The upper limit is tried from both sides. 8388607T is (2^23 - 1) * 2^40 = 2^63 - 2^40, which
  // fits, while 8388608T is exactly 2^63, one more than INT64_MAX. The plain numbers ending in 807
  // and 808 do the same without a unit, so both the reading of digits and the multiplication must
  // notice an overflow.
  const std::vector<Row> rows = {
      {"1", 1},
      {"4096", 4096},
      {"10K", 10 * K},
      {"10k", 10 * K},
      {"10KiB", 10 * K},
      {"10KB", 10000},
      {"1M", M},
      {"1MB", 1000000},
      {"1MiB", M},
      {"4095M", 4095 * M},
      {"3G", 3 * G},
      {"2GB", 2000000000},
      {"1T", G * K},
      {"1TB", int64_t{1000000000000}},
      {"8388607T", int64_t{8388607} * G * K},  // the largest that fits
      {"8388608T", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"0", std::nullopt},
      {"0K", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"1X", std::nullopt},
      {"1kB", 1000},
      {"1kiB", 1024},
      {"1mb", std::nullopt},
      {"1 K", std::nullopt},
      {"-1", std::nullopt},
      {"-1K", std::nullopt},
      {"1.5M", std::nullopt},
      // The forms a stored default split size may take read the same here.
      {"+1", 1},
      {"0x10", 16},
      {" 2K", 2 * K},
  };
  // Two empty optionals compare equal, so the one comparison serves accepted and refused texts
  // alike.
  for (const Row& row : rows) {
    EXPECT_EQ(ParseSizeOption(row.text), row.bytes) << row.text;
  }
}

TEST(CommandLineOptions, EveryFormOfAnOptionReadsTheSame) {
  // Every row must come to the same request: split "f" into parts of 4 bytes. The rows vary
  // whether the value is attached, where the file stands, and the order of the options. "--spl"
  // and "--si" are abbreviations that fit one option only, and in "-vb" the value belongs to the
  // last letter of the cluster. The loop prints args[1], so a new row needs at least two
  // arguments.
  const std::vector<std::vector<std::string>> forms = {
      {"--split", "-b", "4", "f"},     {"--split", "-b4", "f"},      {"--split", "--size=4", "f"},
      {"--split", "--size", "4", "f"}, {"--split", "f", "-b", "4"},  {"-b", "4", "--split", "f"},
      {"--spl", "--si=4", "f"},        {"--split", "-vb", "4", "f"},
  };
  for (const auto& args : forms) {
    // The second argument stands for the current folder: the relative "f" becomes "/here/f",
    // whatever folder the test itself runs in.
    const CommandLine line = ReadCommandLine(args, "/here");
    // A misread line ends the test here, with the mistake printed, before its request is looked
    // at.
    ASSERT_EQ(line.kind, CommandLine::Run) << args[1] << " " << line.mistake;
    EXPECT_EQ(line.request.operation, RequestedOperation::Split);
    EXPECT_EQ(line.request.splitSize, 4);
    EXPECT_EQ(line.request.files, std::vector<std::string>{"/here/f"});
  }
  // "--" ends the options: what follows is a file, whatever it looks like.
  CommandLine line = ReadCommandLine({"--merge", "-q", "--", "-v._1", "--help"}, "/here");
  ASSERT_EQ(line.kind, CommandLine::Run);
  EXPECT_EQ(line.request.files, (std::vector<std::string>{"/here/-v._1", "/here/--help"}));
  EXPECT_EQ(line.request.verbosity, -1);
  line = ReadCommandLine({"--split", "-n", "5000", "--checksum", "/abs/f", "g"}, "/here");
  EXPECT_EQ(line.request.parts, 5000);
  // A bare --checksum means SHA-256, and it leaves the next argument alone: "/abs/f" is still the
  // first file below.
  EXPECT_EQ(line.request.checksum, ChecksumFile::Sha256);
  // The largest count of parts, 2147483647, is read in a call of its own, so `line` still holds
  // the earlier request for the two checks that follow.
  EXPECT_EQ(ReadCommandLine({"--split", "-n", "2147483647", "f"}, "/").request.parts, INT32_MAX);
  EXPECT_FALSE(line.request.numbered);
  EXPECT_EQ(line.request.files, (std::vector<std::string>{"/abs/f", "/here/g"}));
  // "-" is standard input to a split and standard output to a merge's -o, as GNU tools
  // read it, even after "--"; its parts go into the current folder unless -o names one.
  line = ReadCommandLine({"--split", "-b", "1M", "--name", "n.tar", "--", "-"}, "/here");
  ASSERT_EQ(line.kind, CommandLine::Run) << line.mistake;
  // The dash stays as it is; made absolute like other names, it would be the file "/here/-".
  EXPECT_EQ(line.request.files, std::vector<std::string>{"-"});
  EXPECT_EQ(line.request.streamName, "n.tar");
  EXPECT_EQ(line.request.output, "/here");
  line = ReadCommandLine({"--merge", "-o", "-", "x._1"}, "/here");
  ASSERT_EQ(line.kind, CommandLine::Run) << line.mistake;
  EXPECT_EQ(line.request.output, "-");
  EXPECT_EQ(line.request.files, std::vector<std::string>{"/here/x._1"});
  EXPECT_TRUE(ReadCommandLine({"--split", "--suffix-style=001", "f"}, "/").request.numbered);
  EXPECT_FALSE(ReadCommandLine({"--split", "--suffix-style", "_1", "f"}, "/").request.numbered);
  // The bare form: the first file only, as "Open with" gives it; an empty one is none.
  line = ReadCommandLine({"a", "b"}, "/here");
  EXPECT_EQ(line.request.operation, RequestedOperation::Default);
  EXPECT_EQ(line.request.files, std::vector<std::string>{"/here/a"});
  // An empty name in the bare form gives a request without files, whereas after --split it is a
  // mistake (see the table of mistakes below).
  EXPECT_TRUE(ReadCommandLine({""}, "/here").request.files.empty());
  // Help wins wherever it stands, even after a verb and a file, and may be abbreviated too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--split", "f", "--he"}}) {
    EXPECT_EQ(ReadCommandLine(args, "").kind, CommandLine::Help);
  }
  EXPECT_EQ(ReadCommandLine({"-V"}, "").kind, CommandLine::Version);
}

TEST(CommandLineOptions, MistakesAreNamed) {
  struct Row {
    std::vector<std::string> args;
    std::string mistake;
  };
  // Messages are compared whole, so a change of wording must be made here as well. "--s" is
  // ambiguous because --split, --size and --suffix-style all begin so, and "-reverse" is a cluster
  // of short options that fails at its first letter. The -o rows depend on the real file system:
  // the "/nonexistent" paths must not be there. With one file a merge's -o may name a file; with
  // two it must be a folder, hence the longer message.
  const std::vector<Row> rows = {
      {{"--split"}, "--split needs at least one file"},
      {{"--merge", "-q"}, "--merge needs at least one file"},
      {{"f", "--merge"}, "--merge must come before the files (quarvel --merge FILE...)"},
      {{"--split", "--merge", "f"}, "--split and --merge cannot be used together"},
      {{"--size=1M", "f"}, "-b (--size) goes with --split"},
      {{"--merge", "-n", "2", "f._1"}, "-n (--parts) goes with --split"},
      {{"--merge", "--checksum", "f._1"}, "--checksum goes with --split"},
      {{"--split", "--ask", "f"}, "--ask goes with --merge"},
      {{"--merge", "--suffix-style=001", "f._1"}, "--suffix-style goes with --split"},
      {{"--split", "--suffix-style=01", "f"}, "invalid suffix style: '01' (001 or _1)"},
      {{"-o", "/tmp", "f"}, "-o (--output) goes with --split or --merge"},
      {{"-q", "f"}, "-q (--quiet) goes with --split, --merge, --repair or --check"},
      {{"--merge", "--recovery=1", "f._1"}, "--recovery goes with --split"},
      {{"--split", "--recovery=0", "f"},
       "invalid number of recovery slices: '0' (1 to 32768, or 1% to 100% of the parts)"},
      {{"--split", "--recovery", "32769", "f"},
       "invalid number of recovery slices: '32769' (1 to 32768, or 1% to 100% of the parts)"},
      {{"--split", "--recovery=101%", "f"},
       "invalid number of recovery slices: '101%' (1 to 32768, or 1% to 100% of the parts)"},
      {{"--split", "--recovery=%", "f"},
       "invalid number of recovery slices: '%' (1 to 32768, or 1% to 100% of the parts)"},
      {{"--split", "--recovery=1.5%", "f"},
       "invalid number of recovery slices: '1.5%' (1 to 32768, or 1% to 100% of the parts)"},
      {{"--split", "--recovery=10%%", "f"},
       "invalid number of recovery slices: '10%%' (1 to 32768, or 1% to 100% of the parts)"},
      {{"--repair"}, "--repair needs at least one file"},
      {{"--repair", "--merge", "f._1"}, "--repair and --merge cannot be used together"},
      {{"--repair", "-o", "/tmp", "f._1"}, "-o (--output) goes with --split or --merge"},
      {{"--split", "-b", "1M", "-n", "3", "f"},
       "-b (--size) and -n (--parts) cannot be used together"},
      {{"--split", "-q", "-v", "f"}, "-q (--quiet) and -v (--verbose) cannot be used together"},
      {{"--split", "-b", "1X", "f"}, "invalid number of bytes: '1X'"},
      {{"--split", "-n", "0", "f"}, "invalid number of parts: '0' (1 to 2147483647)"},
      {{"--split", "-n", "2147483648", "f"},
       "invalid number of parts: '2147483648' (1 to 2147483647)"},
      {{"--split", "-b"}, "option requires an argument -- 'b'"},
      {{"--split", "--size"}, "option '--size' requires an argument"},
      {{"--split=yes", "f"}, "option '--split' doesn't allow an argument"},
      {{"--split", "--frobnicate", "f"}, "unrecognized option '--frobnicate'"},
      {{"--s", "f"}, "option '--s' is ambiguous"},
      {{"--split", "-x", "f"}, "invalid option -- 'x'"},
      {{"-reverse"}, "invalid option -- 'r'"},
      {{"--split", "-o", "/nonexistent-folder", "f"},
       "-o (--output): \"/nonexistent-folder\" is not a folder"},
      {{"--merge", "-o", "/nonexistent/x", "a._1", "b._1"},
       "-o (--output): \"/nonexistent/x\" is not a folder (with several files, it must be one)"},
      {{"--split", ""}, "an empty file name"},
      {{"--split", "-b", "1M", "-"}, "- (standard input) needs --name NAME for its parts"},
      {{"--split", "--name", "n", "-", "f"},
       "- (standard input) is split on its own, without other files"},
      {{"--split", "--name", "n", "f"}, "--name goes with -"},
      {{"--merge", "--name", "n", "-"}, "--name goes with --split"},
      {{"--merge", "-"}, "- (standard input) goes with --split"},
      {{"--split", "--name", "a/b", "-"}, "--name: \"a/b\" is no file name"},
      {{"--split", "--name", "..", "-"}, "--name: \"..\" is no file name"},
      {{"--split", "-n", "2", "--name", "n", "-"}, "-n (--parts) goes with a file (not -)"},
      {{"--merge", "-o", "-", "a._1", "b._1"},
       "-o - (standard output) takes the run of one first part"},
      {{"--split", "--desktop", "--name", "n", "-"}, "--desktop and - cannot be used together"},
      {{"--merge", "--desktop", "-o", "-", "a._1"}, "--desktop and -o - cannot be used together"},
      {{"--split", "-o", "-", "f"}, "-o (--output): \"-\" is not a folder"},
  };
  for (const Row& row : rows) {
    const CommandLine line = ReadCommandLine(row.args, "/here");
    // The expected text names the row on failure, since the arguments are not printed.
    EXPECT_EQ(line.kind, CommandLine::Misused) << row.mistake;
    EXPECT_EQ(line.mistake, row.mistake);
  }
}

// The terminal's report: a line per file written with -v, and a progress line redrawn in
// place and ended by the total.
TEST(CommandLineReport, ProgressIsRedrawnInPlaceAndEndsWithTheTotal) {
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  // The stream owns the growing buffer until it is closed: pointer and size are only good after a
  // flush or fclose, and the buffer is then the caller's to free.
  std::FILE* out = ::open_memstream(&outText, &outSize);
  std::FILE* err = ::open_memstream(&errText, &errSize);
  {
    // The block ends the report's life before the streams it writes to are closed. Created files
    // are listed on `out`, progress and totals go to `err`.
    TerminalReport report(true, true, out, err);
    report.Starts("/data/big.iso");
    // 512 MiB of 1 GiB, so 50%. Both shifts still fit in an int; larger counts need int64_t before
    // the shift, as further down.
    report.BytesDone(512 << 20, 1 << 30);
    report.Created("/data/big.iso._1");
    report.BytesDone(1 << 30, 1 << 30);
    report.Ends(true);
    report.Starts("/data/gone");
    report.Ends(false);  // a failure: no total, the failure's own line follows
    // Standard input's total is known only at its end.
    report.Starts("-");
    // A total of -1 means unknown: the line then shows the bytes done, with neither a percentage
    // nor "of".
    report.BytesDone(int64_t{3} << 20, -1);
    report.Ends(true);
  }
  std::fclose(out);
  std::fclose(err);
  const std::string outs(outText, outSize), errs(errText, errSize);
  std::free(outText);
  std::free(errText);
  EXPECT_EQ(outs, "creating file '/data/big.iso._1'\n");
  // rfind with position 0 looks only at the start, so this asks whether the text begins with the
  // line. The later checks search anywhere, because the time taken varies.
  EXPECT_EQ(errs.rfind("\rbig.iso  50%  512.0 MiB of 1.0 GiB", 0), 0u) << errs;
  // Carriage return, then the terminal's sequence for erasing to the end of the line: this clears
  // the progress line.
  EXPECT_NE(errs.find("\r\033[K"), std::string::npos);
  EXPECT_NE(errs.find("big.iso: 1.0 GiB in "), std::string::npos) << errs;
  EXPECT_EQ(errs.find("gone"), std::string::npos);
  EXPECT_NE(errs.find("\r-  3.0 MiB"), std::string::npos) << errs;
  // The search starts at standard input's own line, since the percentages of big.iso come earlier
  // in the same text.
  EXPECT_EQ(errs.find("%", errs.find("\r-  ")), std::string::npos) << errs;
  EXPECT_NE(errs.find("-: 3.0 MiB in "), std::string::npos) << errs;
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(int64_t{5} << 30), "5.0 GiB");
}

// Counts of any size, a running copy's answer included: a hundred times a sparse file of
// exabytes does not fit in 64 bits, nor a time left at a crawl in 63 bits of seconds.
TEST(CommandLineReport, PercentAndTimeLeftHoldForAnyCounts) {
  // Results are rounded down and held within 0 to 100: 1 of 3 is 33, -5 of 10 is 0, 20 of 10 is
  // 100, and an empty file counts as done. One byte short of INT64_MAX must still be 99; as
  // doubles both counts would round to 2^63 and give 100.
  const struct {
    int64_t done, total;
    int percent;
  } percents[] = {
      {5, 10, 50},
      {1, 3, 33},
      {0, 0, 100},
      {-5, 10, 0},
      {20, 10, 100},
      {int64_t{3} << 60, int64_t{1} << 62, 75},
      {INT64_MAX, INT64_MAX, 100},
      {INT64_MAX - 1, INT64_MAX, 99},
  };
  for (const auto& row : percents) {
    EXPECT_EQ(PercentDone(row.done, row.total), row.percent) << row.done << " of " << row.total;
  }
  // The time left follows from the pace so far: 1 of 3 in 10 seconds leaves 2 more, so 20 seconds.
  // -1 means no estimate, when nothing is done yet or the total is 0. The last row would come to
  // about 9.2e24 seconds, so it is capped at 9.2e18, just below INT64_MAX.
  const struct {
    double elapsed;
    int64_t done, total, left;
  } lefts[] = {
      {10, 1, 3, 20},
      {2, 0, 10, -1},
      {2, 5, 0, -1},
      {1e6, 1, INT64_MAX, static_cast<int64_t>(9.2e18)},
  };
  for (const auto& row : lefts) {
    EXPECT_EQ(SecondsLeft(row.elapsed, row.done, row.total), row.left) << row.done;
  }
  // The terminal's line for such a file.
  char* errText = nullptr;
  size_t errSize = 0;
  std::FILE* err = ::open_memstream(&errText, &errSize);
  {
    // The report is destroyed in mid-file, without Ends, so only the beginning of its text is
    // checked below.
    TerminalReport report(false, true, stdout, err);
    report.Starts("/data/sparse.img");
    report.BytesDone(int64_t{3} << 60, int64_t{1} << 62);
  }
  std::fclose(err);
  const std::string errs(errText, errSize);
  std::free(errText);
  // 3 * 2^60 bytes are 3 EiB and 2^62 bytes are 4 EiB, hence 75%.
  EXPECT_EQ(errs.rfind("\rsparse.img  75%  3.0 EiB of 4.0 EiB", 0), 0u) << errs;
}

// A line too wide for the terminal is cut between characters, never inside one.
TEST(CommandLineReport, ALineIsCutBetweenCharacters) {
  // Width is counted in characters, not bytes: "Grö" is 3 columns but 4 bytes in UTF-8, so a cut
  // at 3 bytes would split the ö. Each of the two East Asian characters takes 3 bytes and counts
  // as one column here. Text that just fits, or is shorter, comes back whole.
  const struct {
    std::string text;
    size_t columns;
    std::string cut;
  } rows[] = {
      {"plain", 3, "pla"},          {"Größe", 3, "Grö"},           {"Größe", 5, "Größe"},
      {"noch 3 s", 20, "noch 3 s"}, {"\u6b8b\u308a", 1, "\u6b8b"},
  };
  for (const auto& row : rows) EXPECT_EQ(CutToColumns(row.text, row.columns), row.cut) << row.text;
}

}  // namespace
}  // namespace quarvel
