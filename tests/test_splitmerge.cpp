// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/copier.h"
#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/replacement.h"
#include "engine/splitmerge.h"
#include "tests/testfiles.h"

namespace quarvel {
namespace {

using testing::Exists;
using testing::FailureInChild;
using testing::FailureText;
using testing::FailureUnderSizeLimit;
using testing::RandomBytes;
using testing::ReadAll;
using testing::WriteAll;

// Records every position the engine stores, and what the folder held at each event point.
class RecordingHost : public SplitMergeHost {
 public:
  int32_t parts = 1;
  int position = 0;
  std::vector<int> positions;
  int events = 0;
  std::function<void(int)> onEvents;  // given the number of the event point, from 1
  std::vector<std::string> calls;     // event points "E" and chunks "from-to:copied/total"

  bool stop = false;  // what StopRequested answers
  bool StopRequested() override { return stop; }
  void SetProgressPosition(int p) override {
    p = p < 0 ? 0 : p > 100 ? 100 : p;
    if (p == position) return;
    position = p;
    positions.push_back(p);
  }
  void ProcessPendingEvents() override {
    ++events;
    calls.push_back("E");
    if (onEvents) onEvents(events);
  }
  void PartProgress(int from, int to, int64_t copied, int64_t total) override {
    calls.push_back(std::to_string(from) + "-" + std::to_string(to) + ":" +
                    std::to_string(copied >> 20) + "/" + std::to_string(total >> 20));
  }
};

// Stops the operation at its second look, once the first part (or stripe) is written.
struct LateStop : RecordingHost {
  int asked = 0;
  bool StopRequested() override { return ++asked > 1; }
};

// A split of the host's number of parts, as the model plans one.
void Split(RecordingHost& host, const std::string& source, int64_t splitSize,
           SplitOptions options = {}) {
  if (options.parts <= 1) options.parts = host.parts;
  SplitFile(host, source, splitSize, std::move(options));
}

class SplitMergeTest : public testing::TempDirTest {
 protected:
  // Runs a shell command in the test's folder; its exit status.
  int Shell(const std::string& command) const {
    const int status = std::system(("cd '" + dir_ + "' && " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The names in the test's folder, hidden ones included.
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(SplitMergeTest, SplitProgressStepsAndEventPoints) {
  struct Row {
    int32_t parts;
    std::vector<int> positions;
  };
  // The bar follows the bytes: from 0 to 100 in even steps, however many parts there are.
  const std::vector<Row> rows = {
      {2, {50, 100}},
      {3, {33, 66, 100}},
      {4, {25, 50, 75, 100}},
      {7, {14, 29, 44, 59, 74, 88, 100}},
      // Parts of 106 bytes: the bytes are all done with the tenth; empty parts follow.
      {150, {10, 21, 31, 42, 53, 63, 74, 84, 95, 100}},
  };
  const std::string source = Path("data.bin");
  WriteAll(source, RandomBytes(1000));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.parts);
    RecordingHost host;
    host.parts = row.parts;
    // The event point of part k comes after its step is shown and before it is created.
    host.onEvents = [&](int k) {
      EXPECT_FALSE(Exists(PartFileName(source, k)));
      if (k > 1) {
        EXPECT_TRUE(Exists(PartFileName(source, k - 1)));
      }
    };
    Split(host, source, static_cast<int32_t>(SplitSizeFor(1000, row.parts)));
    EXPECT_EQ(host.positions, row.positions);
    EXPECT_EQ(host.events, row.parts);
    for (int k = 1; k <= row.parts; ++k) ASSERT_EQ(::unlink(PartFileName(source, k).c_str()), 0);
  }
}

// A long part is reported in chunks, each with the positions the bar moves between; events
// are let through only between parts, and the positions stored stay the same.
TEST_F(SplitMergeTest, LongPartsReportChunksButLetEventsThroughOnlyBetweenParts) {
  constexpr int64_t kMiB = 1 << 20;
  const std::string source = Path("long.bin");
  WriteAll(source, std::string(38 * kMiB, 'l'));
  RecordingHost host;
  host.parts = 2;
  Split(host, source, static_cast<int32_t>(20 * kMiB));
  EXPECT_EQ(host.positions, (std::vector<int>{52, 100}));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"E", "0-52:8/20", "0-52:16/20", "E",
                                                  "52-100:8/18", "52-100:16/18"}));

  RecordingHost merging;
  MergeFiles(merging, PartFileName(source, 1), Path("joined"));
  EXPECT_EQ(merging.positions, (std::vector<int>{52, 100}));
  EXPECT_EQ(merging.calls, (std::vector<std::string>{"0-52:8/20", "0-52:16/20", "E", "52-100:8/18",
                                                     "52-100:16/18", "E"}));
  EXPECT_EQ(ReadAll(Path("joined")).size(), static_cast<size_t>(38 * kMiB));
}

TEST_F(SplitMergeTest, PartsHoldConsecutiveRanges) {
  struct Row {
    size_t size;
    int32_t parts, splitSize;
    std::vector<size_t> partSizes;
  };
  const std::vector<Row> rows = {
      {10, 4, 4, {4, 4, 2, 0}},
      {0, 3, 0, {0, 0, 0}},
      {0, 2, -5, {0, 0}},
      {11, 6, 6, {6, 5, 0, 0, 0, 0}},
      {100, 7, 16, {16, 16, 16, 16, 16, 16, 4}},
      {5, 1, 695000, {5}},
      {3 * 4096, 3, 4096, {4096, 4096, 4096}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string source =
        Path("s" + std::to_string(row.size) + "_" + std::to_string(row.parts));
    const std::string bytes = RandomBytes(row.size);
    WriteAll(source, bytes);
    RecordingHost host;
    host.parts = row.parts;
    Split(host, source, row.splitSize);
    std::string joined;
    for (size_t k = 1; k <= row.partSizes.size(); ++k) {
      const std::string part = ReadAll(PartFileName(source, static_cast<int64_t>(k)));
      EXPECT_EQ(part.size(), row.partSizes[k - 1]) << "part " << k;
      joined += part;
    }
    EXPECT_EQ(joined, bytes);
    EXPECT_FALSE(Exists(PartFileName(source, row.parts + 1)));
    EXPECT_EQ(host.position, 100);
  }
}

// Whatever the earlier run left above the new one's last part is gone once the new parts
// are written, so that a merge cannot join it; a link there, and all after it, stays.
TEST_F(SplitMergeTest, ResplitRemovesTheEarlierRunsTailButNothingThroughALink) {
  const std::string source = Path("r.bin");
  WriteAll(source, std::string(18, 'a'));
  RecordingHost host;
  host.parts = 6;
  Split(host, source, 3);
  const std::string victim = Path("victim");
  WriteAll(victim, "the user's own file");
  ASSERT_EQ(::unlink(PartFileName(source, 5).c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), PartFileName(source, 5).c_str()), 0);
  // The link would be left in the run, which no merge could then join: refused before
  // anything is written.
  WriteAll(source, std::string(4, 'b'));
  RecordingHost refused;
  refused.parts = 2;
  try {
    Split(refused, source, 2);
    ADD_FAILURE() << "split with a link in the earlier run's tail";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.problem(), Problem::NameAfterLastPart);
    EXPECT_NE(std::string(failure.what()).find(PartFileName(source, 5)), std::string::npos);
  }
  EXPECT_EQ(ReadAll(PartFileName(source, 1)), "aaa");
  EXPECT_EQ(ReadAll(victim), "the user's own file");

  // Seen while part 2 is written: the tail is kept aside, under a hidden name, until the new
  // parts are all there; then it goes, and nothing hidden stays.
  ASSERT_EQ(::unlink(PartFileName(source, 5).c_str()), 0);
  WriteAll(PartFileName(source, 5), "aaa");
  const auto hidden = [&] {
    int count = 0;
    for (const std::string& name : Listing())
      count += name.find(".quarvel-earlier-") != std::string::npos;
    return count;
  };
  bool tailThereMidway = false;
  RecordingHost again;
  again.onEvents = [&](int k) {
    // Parts 1 to 6 and the checksum file.
    if (k == 2) tailThereMidway = !Exists(PartFileName(source, 3)) && hidden() == 7;
  };
  again.parts = 2;
  Split(again, source, 2);
  EXPECT_TRUE(tailThereMidway);
  EXPECT_EQ(ReadAll(PartFileName(source, 1)), "bb");  // emptied first, then rewritten
  EXPECT_EQ(ReadAll(PartFileName(source, 2)), "bb");
  for (int k = 3; k <= 6; ++k) EXPECT_FALSE(Exists(PartFileName(source, k))) << k;
  EXPECT_EQ(hidden(), 0);
  EXPECT_EQ(ReadAll(victim), "the user's own file");

  // A source that is a link to a part of its own name is never taken for an earlier tail;
  // just above the last part, a merge would join it, so the split is refused.
  const std::string linked = Path("l");
  WriteAll(PartFileName(linked, 5), std::string(3500, 'l'));
  ASSERT_EQ(::symlink(PartFileName(linked, 5).c_str(), linked.c_str()), 0);
  RecordingHost third;
  EXPECT_THROW(Split(third, linked, 1000), Failure);
  EXPECT_FALSE(Exists(PartFileName(linked, 1)));
  EXPECT_EQ(ReadAll(PartFileName(linked, 5)), std::string(3500, 'l'));
}

// What the split may not remove just above its last part would be joined to the new run by
// a merge, ours or cat: such a split is refused before anything is written. A name there
// that no merge joins (a dangling link, a folder), or a part that an earlier split's
// checksum file names, lets it go on.
TEST_F(SplitMergeTest, ANameThatAMergeWouldJoinToTheNewRunRefusesTheSplit) {
  const std::string victim = Path("notes.txt");
  WriteAll(victim, "the user's notes");
  struct Case {
    const char* what;
    std::function<void(const std::string& source, const std::string& next)> make;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a link to another file",
       [&](const std::string&, const std::string& next) {
         ASSERT_EQ(::symlink(victim.c_str(), next.c_str()), 0);
       },
       true},
      {"the source under a second name",
       [](const std::string& source, const std::string& next) {
         ASSERT_EQ(::link(source.c_str(), next.c_str()), 0);
       },
       true},
      {"a dangling link",
       [&](const std::string&, const std::string& next) {
         ASSERT_EQ(::symlink(Path("nowhere").c_str(), next.c_str()), 0);
       },
       false},
      {"a folder",
       [](const std::string&, const std::string& next) {
         ASSERT_EQ(::mkdir(next.c_str(), 0700), 0);
       },
       false},
      {"a file of the user's under a part's name",
       [](const std::string&, const std::string& next) { WriteAll(next, "x"); }, true},
      {"an earlier split's part",
       [](const std::string& source, const std::string&) {
         RecordingHost earlier;
         earlier.parts = 3;
         Split(earlier, source, 4);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = Path("s" + std::to_string(++n));
    const std::string bytes = RandomBytes(10);
    WriteAll(source, bytes);
    const std::string next = PartFileName(source, 3);
    c.make(source, next);
    RecordingHost host;
    host.parts = 2;
    if (c.refused) {
      try {
        Split(host, source, 5);
        FAIL() << "split";
      } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find(FileNameOf(next) + "\" would follow"),
                  std::string::npos)
            << failure.what();
      }
      EXPECT_FALSE(Exists(PartFileName(source, 1)));
      EXPECT_FALSE(Exists(UnfinishedSplitMarker(source)));
    } else {
      Split(host, source, 5);
      MergeFiles(host, PartFileName(source, 1), Path("joined"));
      EXPECT_EQ(ReadAll(Path("joined")), bytes);
    }
    EXPECT_EQ(ReadAll(victim), "the user's notes");
  }
}

// A name the split is to write that it would refuse there, or where the bytes written would
// be lost, is refused before anything is written: the source itself under a part's name,
// one file under two part names (as a tool that links identical files leaves an earlier
// run), a recovery part's name that is a link.
TEST_F(SplitMergeTest, NamesThatAPartWouldOverwriteRefuseTheSplitBeforeItWrites) {
  const std::string victim = Path("notes.txt");
  WriteAll(victim, "the user's notes");
  struct Case {
    const char* what;
    std::function<void(const std::string& source)> make;
    int recovery;
    std::string said;  // in the message, after the source's name
  };
  const std::vector<Case> cases = {
      {"one file under two part names",
       [](const std::string& source) {
         ASSERT_EQ(::unlink(PartFileName(source, 3).c_str()), 0);
         ASSERT_EQ(::link(PartFileName(source, 2).c_str(), PartFileName(source, 3).c_str()), 0);
       },
       0, "._2\" and \""},
      {"the source under a part's name",
       [](const std::string& source) {
         ASSERT_EQ(::unlink(PartFileName(source, 2).c_str()), 0);
         ASSERT_EQ(::link(source.c_str(), PartFileName(source, 2).c_str()), 0);
       },
       0, "._2\" is this file under another name"},
      {"a recovery set's name that is a link",
       [&](const std::string& source) {
         ASSERT_EQ(::symlink(victim.c_str(), (source + ".par2").c_str()), 0);
       },
       1, ".par2\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = Path("s" + std::to_string(++n));
    WriteAll(source, RandomBytes(400));
    RecordingHost host;
    Split(host, source, 100);
    const std::string earlier = ReadAll(PartFileName(source, 1));
    const std::string bytes = RandomBytes(400);
    WriteAll(source, bytes);
    c.make(source);
    SplitOptions options;
    options.recovery = c.recovery;
    try {
      Split(host, source, 100, options);
      FAIL() << "split";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find(FileNameOf(source) + c.said), std::string::npos)
          << failure.what();
    }
    EXPECT_EQ(ReadAll(PartFileName(source, 1)), earlier);
    EXPECT_FALSE(Exists(UnfinishedSplitMarker(source)));
    EXPECT_EQ(ReadAll(source), bytes);
    EXPECT_EQ(ReadAll(victim), "the user's notes");
  }
}

TEST_F(SplitMergeTest, SplitThenMergeGivesTheSourceBack) {
  const std::string source = Path("photo.jpg");
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 17);
  WriteAll(source, bytes);
  for (int32_t parts : {2, 3, 7, 101}) {
    SCOPED_TRACE(parts);
    RecordingHost host;
    host.parts = parts;
    Split(host, source, static_cast<int32_t>(SplitSizeFor(bytes.size(), parts)));
    const std::string output = Path("joined.jpg");
    MergeFiles(host, PartFileName(source, 1), output);
    EXPECT_EQ(ReadAll(output), bytes);
    for (int k = 1; k <= parts; ++k) ::unlink(PartFileName(source, k).c_str());
  }
}

// What a merge finds beside a first part, and what it makes of it: a run that a split
// writes is joined; anything else is refused before the earlier output is touched.
TEST_F(SplitMergeTest, MergeJoinsOnlyARunThatASplitWrites) {
  const std::string kMissing = "(missing)";
  struct Row {
    std::string name;
    std::vector<std::string> parts;    // m._1, m._2, ...
    std::string original;              // when set, m.sha256 lists it and every part, by sha256sum
    std::function<void()> afterwards;  // spoils the run after the checksums were taken
    std::string result;  // the joined bytes, or the failure after "Unable to merge ..."
  };
  const auto part = [this](int k) { return Path("m._" + std::to_string(k)); };
  const std::string merging = "Unable to merge file \"" + part(1) + "\": ";
  const std::vector<Row> rows = {
      {"complete", {"aaaa", "bbbb", "cc"}, "", {}, "aaaabbbbcc"},
      {"4, 4, 2, 0", {"aaaa", "bbbb", "cc", ""}, "", {}, "aaaabbbbcc"},
      {"all empty", {"", "", ""}, "", {}, ""},
      // A lost last part leaves a run that looks complete: only a checksum file can tell.
      {"missing last part", {"aaaa", "bbbb"}, "", {}, "aaaabbbb"},
      {"gap",
       {"aaaa", "bbbb", kMissing, "dddd", "ee"},
       "",
       {},
       merging + "part \"" + part(3) + "\" is missing, but \"" + part(4) + "\" exists"},
      {"a folder in the run",
       {"aaaa", "bbbb", "", "dd"},
       "",
       [&] {
         ::unlink(part(3).c_str());
         ::mkdir(part(3).c_str(), 0700);
       },
       merging + "part \"" + part(3) + "\" is missing, but \"" + part(4) + "\" exists"},
      {"truncated middle part",
       {"aaaa", "bb", "cccc", "d"},
       "",
       {},
       merging + "part \"" + part(3) + "\" holds 4 bytes after the shorter part \"" + part(2) +
           "\"; a part is cut short or left from another split"},
      {"stale tail",
       {"aaaaaa", "aaaaaa", "aa", "bbbb", "b"},
       "",
       {},
       merging + "part \"" + part(4) + "\" holds 4 bytes after the shorter part \"" + part(3) +
           "\"; a part is cut short or left from another split"},
      {"part larger than the first",
       {"aa", "bbbb"},
       "",
       {},
       merging + "part \"" + part(2) + "\" holds 4 bytes, more than the 2 of the first part"},
      {"checksums that match", {"aaaa", "bbbb", "cc"}, "aaaabbbbcc", {}, "aaaabbbbcc"},
      {"a part spoilt on the way",
       {"aaaa", "bbbb", "cc"},
       "aaaabbbbcc",
       [&] { WriteAll(part(2), "bxbb"); },
       merging + "part \"" + part(2) + "\" does not match its checksum in \"" + Path("m.sha256") +
           "\""},
      {"a listed part that is missing",
       {"aaaa", "bbbb", "cc"},
       "aaaabbbbcc",
       [&] { ::unlink(part(3).c_str()); },
       merging + "part \"" + part(3) + "\", listed in \"" + Path("m.sha256") + "\", is missing"},
      {"the whole file's line only, of another file",
       {"aaaa", "bbbb", "cc"},
       "",
       [&] { WriteAll(Path("m.sha256"), std::string(64, '0') + "  m\n"); },
       merging + "the joined parts do not match the checksum of \"m\" in \"" + Path("m.sha256") +
           "\""},
      {"the whole file's line only, right",
       {"aaaa", "bbbb", "cc"},
       "",
       [&] { ASSERT_EQ(Shell("printf aaaabbbbcc > m && sha256sum m > m.sha256 && rm m"), 0); },
       "aaaabbbbcc"},
      {"a line that is none",
       {"aaaa", "bbbb", "cc"},
       "",
       [&] { WriteAll(Path("m.sha256"), "\n" + std::string(64, 'a') + "  m._1\nnot a line\n"); },
       "Unable to read file \"" + Path("m.sha256") + "\": line 3 is no SHA-256 checksum line"},
      {"names given as ./name or a path, a part spoilt",
       {"aaaa", "bbbb", "cc"},
       "",
       [&] {
         ASSERT_EQ(
             Shell("printf aaaabbbbcc > m && sha256sum ./m._1 \"$PWD/m._2\" ./././m > m.sha256"
                   " && rm m"),
             0);
         WriteAll(part(2), "bxbb");
       },
       merging + "part \"" + part(2) + "\" does not match its checksum in \"" + Path("m.sha256") +
           "\""},
      {"a part listed twice, differently",
       {"aaaa", "bbbb", "cc"},
       "aaaabbbbcc",
       [&] {
         ASSERT_EQ(Shell("(sha256sum m._1 | sed s/^./0/; cat m.sha256) > x && mv x m.sha256"), 0);
       },
       merging + "\"m._1\" is listed in \"" + Path("m.sha256") +
           "\" twice, with different checksums"},
      {"a checksum file of nothing in the run",
       {"aaaa", "bbbb", "cc"},
       "",
       [&] { WriteAll(Path("m.sha256"), std::string(64, 'a') + "  report.pdf._1\n"); },
       merging + "\"" + Path("m.sha256") + "\" lists neither its parts nor \"m\""},
      {"a part whose size reads short",
       {"aaaa", "bbbb"},
       "",
       [&] { ASSERT_EQ(::symlink("/proc/version", part(3).c_str()), 0); },
       merging + "part \"" + part(3) + "\" changed during the merge, or its size reads short"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t k = 0; k < row.parts.size(); ++k) {
      if (row.parts[k] != kMissing) WriteAll(part(static_cast<int>(k + 1)), row.parts[k]);
    }
    if (!row.original.empty()) {
      WriteAll(Path("m"), row.original);
      ASSERT_EQ(Shell("sha256sum m._* m > m.sha256"), 0);
    }
    if (row.afterwards) row.afterwards();
    WriteAll(Path("m"), "the earlier m");
    const auto before = Listing();
    RecordingHost host;
    const std::string failure = FailureText([&] { MergeFiles(host, part(1), Path("m")); });
    if (failure == "(no failure)") {
      EXPECT_EQ(ReadAll(Path("m")), row.result);
    } else {
      EXPECT_EQ(failure, row.result);
      EXPECT_EQ(ReadAll(Path("m")), "the earlier m");
    }
    EXPECT_EQ(Listing(), before);  // no temporary file is left
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
}

// Every form of line that sha256sum -c reads is read, and checks the parts: each file is
// made by sha256sum (and shown to be one it accepts), then a part is spoilt.
TEST_F(SplitMergeTest, EveryChecksumLineThatSha256sumReadsChecksTheRun) {
  struct Form {
    std::string name;
    std::string stem;  // the run's name
    std::string sums;  // a shell command writing STEM.sha256 from the parts and STEM
  };
  const std::vector<Form> forms = {
      {"text", "m", "sha256sum m._* m"},
      {"binary marker", "m", "sha256sum -b m._* m"},
      {"--tag", "m", "sha256sum --tag m._* m"},
      {"blanks before the line", "m", "sha256sum m._* m | sed 's/^/ \t/'"},
      {"one blank before the name", "m", "sha256sum m._* m | sed 's/  / /'"},
      {"capital digits", "m", "sha256sum m._* m | tr a-f A-F"},
      {"comments and a line ending of CR LF", "m",
       "(echo '# by hand'; sha256sum m._* m) | sed 's/$/\r/'"},
      {"escaped names", "b\\s", "sha256sum b\\\\s._* b\\\\s"},
      {"escaped names, --tag", "b\\s", "sha256sum --tag b\\\\s._* b\\\\s"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string stem = Path(form.stem);
    const std::string first = PartFileName(stem, 1);
    WriteAll(first, "aaaa");
    WriteAll(PartFileName(stem, 2), "bbbb");
    WriteAll(PartFileName(stem, 3), "cc");
    WriteAll(stem, "aaaabbbbcc");
    ASSERT_EQ(Shell(form.sums + " > '" + form.stem + ".sha256'"), 0);
    ASSERT_EQ(Shell("sha256sum --quiet --strict -c '" + form.stem + ".sha256'"), 0);
    ::unlink(stem.c_str());
    RecordingHost host;
    EXPECT_EQ(FailureText([&] { MergeFiles(host, first, stem); }), "(no failure)");
    EXPECT_EQ(ReadAll(stem), "aaaabbbbcc");
    WriteAll(PartFileName(stem, 2), "bxbb");
    EXPECT_EQ(FailureText([&] { MergeFiles(host, first, stem); }),
              "Unable to merge file \"" + first + "\": part \"" + PartFileName(stem, 2) +
                  "\" does not match its checksum in \"" + stem + ".sha256\"");
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
}

// A checksum file is trusted only as far as it goes: a part it does not list is checked by
// the whole file's line or refused; it may be as long as a run's lines make it; and one that
// another user owns is not used at all.
TEST_F(SplitMergeTest, AChecksumFileChecksAllOfTheRunOrNothingIsJoined) {
  for (int k = 1; k <= 3; ++k) WriteAll(Path("m._" + std::to_string(k)), k < 3 ? "aaaa" : "c");
  const std::string first = Path("m._1");
  RecordingHost host;
  // Written for a shorter run of the same name.
  ASSERT_EQ(Shell("sha256sum m._1 m._2 > m.sha256"), 0);
  EXPECT_EQ(FailureText([&] { MergeFiles(host, first, Path("m")); }),
            "Unable to merge file \"" + first + "\": part \"" + Path("m._3") +
                "\" is not listed in \"" + Path("m.sha256") +
                "\", which lists no line for \"m\""
                " either");
  EXPECT_FALSE(Exists(Path("m")));
  // The whole file's line checks what the lines of the parts do not.
  ASSERT_EQ(Shell("printf aaaaaaaac > m && sha256sum m._1 m >> m.sha256 && rm m"), 0);
  EXPECT_EQ(FailureText([&] { MergeFiles(host, first, Path("m")); }), "(no failure)");
  EXPECT_EQ(ReadAll(Path("m")), "aaaaaaaac");

  // Longer than any text cap a merge could set below what a split of many parts writes.
  ASSERT_EQ(Shell("yes '# a comment line of a checksum file' | head -n 1800000 > m.sha256 && "
                  "sha256sum m._* >> m.sha256"),
            0);
  ::unlink(Path("m").c_str());
  EXPECT_EQ(FailureText([&] { MergeFiles(host, first, Path("m")); }), "(no failure)");

  if (::geteuid() != 0) GTEST_SKIP() << "another user's checksum file needs root to make";
  ASSERT_EQ(Shell("sha256sum m._* > m.sha256"), 0);
  ASSERT_EQ(::chown(Path("m.sha256").c_str(), 54321, 54321), 0);
  EXPECT_EQ(FailureText([&] { MergeFiles(host, first, Path("m")); }),
            "Unable to merge file \"" + first + "\": \"" + Path("m.sha256") +
                "\" belongs to another user than the first part");
}

TEST_F(SplitMergeTest, MergeProgressFollowsTheBytesTo100) {
  for (int k = 1; k <= 6; ++k) WriteAll(Path("p._" + std::to_string(k)), "x");
  RecordingHost host;
  MergeFiles(host, Path("p._1"), Path("p"));
  EXPECT_EQ(host.positions, (std::vector<int>{16, 33, 50, 66, 83, 100}));
  EXPECT_EQ(host.events, 6);
  EXPECT_EQ(ReadAll(Path("p")), "xxxxxx");
}

TEST_F(SplitMergeTest, FailuresNameTheFileAndWriteNothingTheyNeedNot) {
  RecordingHost host;
  host.parts = 2;
  const std::string missing = Path("missing.bin");
  EXPECT_EQ(FailureText([&] { Split(host, missing, 10); }),
            "Unable to open file \"" + missing + "\"");
  EXPECT_EQ(host.position, 0);

  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  EXPECT_EQ(FailureText([&] { Split(host, Path("folder"), 10); }),
            "Unable to open file \"" + Path("folder") + "\"");

  // A part that cannot be created fails with no byte counted: here one that another program
  // holds (a folder or a link under a part's name is refused before the first part).
  const std::string source = Path("s.bin");
  WriteAll(source, "0123456789");
  WriteAll(PartFileName(source, 1), "held");
  const int held = ::open(PartFileName(source, 1).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  RecordingHost partHost;
  partHost.parts = 2;
  EXPECT_EQ(FailureText([&] { Split(partHost, source, 5); }),
            "Unable to create file \"" + PartFileName(source, 1) + "\"");
  EXPECT_EQ(partHost.position, 0);
  ::close(held);

  EXPECT_EQ(FailureText([&] { MergeFiles(host, PartFileName(source, 2), Path("folder")); }),
            "Unable to open file \"" + PartFileName(source, 2) + "\"");
  WriteAll(Path("t._1"), "t");
  EXPECT_EQ(FailureText([&] { MergeFiles(host, Path("t._1"), Path("folder")); }),
            "Unable to create file \"" + Path("folder") + "\"");
  EXPECT_EQ(FailureText([&] { MergeFiles(host, Path("t._1"), Path("nowhere/t")); }),
            "Unable to create file \"" + Path("nowhere/t") + "\"");
}

// The number of parts a window can hold is no limit on what is written: the parts go on
// until the source is used up, and the run joins back to it.
TEST_F(SplitMergeTest, SplitWritesAsManyPartsAsTheSourceNeeds) {
  const std::string source = Path("big.bin");
  const std::string bytes = RandomBytes(5000);
  WriteAll(source, bytes);
  struct Row {
    int32_t parts, splitSize;
    int64_t written;
  };
  for (const Row& row : {Row{1000, 4, 1250}, Row{2, 2499, 3}, Row{1, 5000, 1}, Row{1, 7, 715}}) {
    SCOPED_TRACE(row.splitSize);
    RecordingHost host;
    host.parts = row.parts;
    Split(host, source, row.splitSize);
    EXPECT_TRUE(Exists(PartFileName(source, row.written)));
    EXPECT_FALSE(Exists(PartFileName(source, row.written + 1)));
    EXPECT_EQ(host.events, row.written);
    EXPECT_EQ(host.position, 100);
    MergeFiles(host, PartFileName(source, 1), Path("joined"));
    EXPECT_EQ(ReadAll(Path("joined")), bytes);
  }
  for (int32_t splitSize : {0, -7}) {
    RecordingHost host;
    EXPECT_EQ(FailureText([&] { Split(host, Path("joined"), splitSize); }),
              "Unable to split file \"" + Path("joined") + "\": the split size " +
                  std::to_string(splitSize) + " must be at least 1");
    EXPECT_FALSE(Exists(PartFileName(Path("joined"), 1)));
  }
}

TEST_F(SplitMergeTest, MergeRefusesAnOutputThatIsOneOfItsParts) {
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0755), 0);
  WriteAll(Path("d/a._1"), "11");
  WriteAll(Path("d/a._2"), "22");
  WriteAll(Path("d/a._3"), "33");
  ASSERT_EQ(::link(Path("d/a._3").c_str(), Path("hard").c_str()), 0);
  for (const std::string& output : {Path("d/../d/a._2"), Path("d/./a._1"), Path("hard")}) {
    SCOPED_TRACE(output);
    RecordingHost host;
    EXPECT_EQ(FailureText([&] { MergeFiles(host, Path("d/a._1"), output); }),
              "Unable to merge into \"" + output + "\": it is one of the parts to merge");
  }
  EXPECT_EQ(ReadAll(Path("d/a._1")) + ReadAll(Path("d/a._2")) + ReadAll(Path("d/a._3")), "112233");
}

TEST_F(SplitMergeTest, MergeWithoutItsFirstPartLeavesTheOutputAlone) {
  WriteAll(Path("out"), "keep me");
  RecordingHost host;
  EXPECT_EQ(FailureText([&] { MergeFiles(host, Path("out._1"), Path("out")); }),
            "Unable to open file \"" + Path("out._1") + "\"");
  EXPECT_EQ(ReadAll(Path("out")), "keep me");
  EXPECT_EQ(host.position, 0);
  EXPECT_FALSE(Exists(Path("fresh")));
  EXPECT_THROW(MergeFiles(host, Path("fresh._1"), Path("fresh")), Failure);
  EXPECT_FALSE(Exists(Path("fresh")));
}

// Stopped by its host, an operation ends at once with the round trip kept: a split leaves
// no part of its own (an earlier run's part it replaced included), a merge leaves the
// earlier file and nothing else.
TEST_F(SplitMergeTest, AStoppedOperationLeavesNothingHalfDone) {
  const std::string source = Path("s.bin");
  const std::string bytes = RandomBytes(30000);
  WriteAll(source, bytes);
  RecordingHost host;
  host.parts = 3;
  host.onEvents = [&](int k) { host.stop = k == 2; };  // after the first part
  EXPECT_THROW(Split(host, source, 10000), Stopped);
  EXPECT_EQ(Listing(), std::set<std::string>{"s.bin"});

  // A re-split stopped halfway gives the earlier run back as it was, with or without its
  // recovery parts, and leaves nothing of the new one.
  for (const int recovery : {0, 1}) {
    SCOPED_TRACE(recovery);
    const std::string earlier = RandomBytes(25000, 3);
    WriteAll(source, earlier);
    RecordingHost first;
    first.parts = 2;
    SplitOptions options;
    options.recovery = recovery;
    Split(first, source, 12500, options);
    const std::set<std::string> before = Listing();
    std::map<std::string, std::string> held;
    for (const std::string& name : before) held[name] = ReadAll(Path(name));
    WriteAll(source, bytes);
    LateStop stopped;
    stopped.parts = 3;
    EXPECT_THROW(Split(stopped, source, 10000, options), Stopped);
    EXPECT_EQ(Listing(), before);
    for (const auto& [name, content] : held) {
      if (name != "s.bin") {
        EXPECT_TRUE(ReadAll(Path(name)) == content) << name;
      }
    }
    RecordingHost merging;
    MergeFiles(merging, PartFileName(source, 1), Path("joined"));
    EXPECT_TRUE(ReadAll(Path("joined")) == earlier);
    for (const std::string& name : before) {
      if (name != "s.bin") ::unlink(Path(name).c_str());
    }
    ::unlink(Path("joined").c_str());
  }

  for (int k = 1; k <= 3; ++k) {
    WriteAll(PartFileName(Path("j"), k), bytes.substr((k - 1) * 10000, 10000));
  }
  WriteAll(Path("j"), "earlier");
  RecordingHost merging;
  merging.onEvents = [&](int k) { merging.stop = k == 2; };
  EXPECT_THROW(MergeFiles(merging, Path("j._1"), Path("j")), Stopped);
  EXPECT_EQ(ReadAll(Path("j")), "earlier");
  EXPECT_EQ(Listing(), (std::set<std::string>{"s.bin", "j", "j._1", "j._2", "j._3"}));
}

TEST_F(SplitMergeTest, NestedOperationCannotEmptyAFileTheOuterOneReads) {
  const std::string source = Path("book.txt");
  const std::string bytes = RandomBytes(30000);
  WriteAll(source, bytes);
  WriteAll(Path("other._1"), "other");
  RecordingHost host;
  host.parts = 3;
  std::string nested;
  host.onEvents = [&](int k) {
    if (k != 2) return;
    RecordingHost inner;
    // Merging into the source being split would empty it.
    nested = FailureText([&] { MergeFiles(inner, Path("other._1"), source); });
    // A part being read by no one may be rewritten: the split goes on from its own offset.
    inner.parts = 2;
    Split(inner, Path("other._1"), 3);
  };
  Split(host, source, 10000);
  EXPECT_EQ(nested, "Unable to create file \"" + source + "\"");
  EXPECT_EQ(ReadAll(source), bytes);
  EXPECT_EQ(ReadAll(PartFileName(source, 1)) + ReadAll(PartFileName(source, 2)) +
                ReadAll(PartFileName(source, 3)),
            bytes);
}

// What a shared or hostile folder can hold in place of a plain file: each is refused at
// once, and nothing it points at is read or written.
TEST_F(SplitMergeTest, OnlyRegularFilesAreReadAndNoLinkIsWrittenThrough) {
  const std::string source = Path("s.bin");
  WriteAll(source, "0123456789");
  const std::string victim = Path("victim");
  struct Row {
    std::string name;
    std::function<void()> plant;  // makes the odd entry
    std::function<void()> operation;
    std::string message;
  };
  RecordingHost host;
  host.parts = 2;
  const auto split = [&](const std::string& path) { return [&, path] { Split(host, path, 5); }; };
  const auto merge = [&](const std::string& first, const std::string& out) {
    return [&, first, out] { MergeFiles(host, first, out); };
  };
  const auto fifo = [](const std::string& path) {
    return [path] { ::mkfifo(path.c_str(), 0600); };
  };
  const auto link = [](const std::string& target, const std::string& path) {
    return [target, path] { (void)!::symlink(target.c_str(), path.c_str()); };
  };
  const std::vector<Row> rows = {
      {"split a FIFO", fifo(Path("fifo")), split(Path("fifo")),
       "Unable to open file \"" + Path("fifo") + "\""},
      {"split a link to a FIFO",
       [&] {
         fifo(Path("fifo"))();
         link(Path("fifo"), Path("l"))();
       },
       split(Path("l")), "Unable to open file \"" + Path("l") + "\""},
      {"split a link to /dev/zero", link("/dev/zero", Path("zero")), split(Path("zero")),
       "Unable to open file \"" + Path("zero") + "\""},
      {"merge from a FIFO",
       [&] {
         fifo(Path("m._1"))();
         WriteAll(Path("m"), "keep");
       },
       merge(Path("m._1"), Path("m")), "Unable to open file \"" + Path("m._1") + "\""},
      {"merge a FIFO part",
       [&] {
         WriteAll(Path("m._1"), "a");
         fifo(Path("m._2"))();
       },
       merge(Path("m._1"), Path("m")), "Unable to open file \"" + Path("m._2") + "\""},
      {"merge a FIFO between parts",
       [&] {
         WriteAll(Path("m._1"), "a");
         fifo(Path("m._2"))();
         WriteAll(Path("m._3"), "b");
       },
       merge(Path("m._1"), Path("m")), "Unable to open file \"" + Path("m._2") + "\""},
      {"merge a part linked to /dev/zero",
       [&] {
         WriteAll(Path("m._1"), "a");
         link("/dev/zero", Path("m._2"))();
       },
       merge(Path("m._1"), Path("m")), "Unable to open file \"" + Path("m._2") + "\""},
      {"a FIFO at a part name", fifo(PartFileName(source, 2)), split(source),
       "Unable to create file \"" + PartFileName(source, 2) + "\""},
      {"a link at a part name", link(victim, PartFileName(source, 1)), split(source),
       "Unable to create file \"" + PartFileName(source, 1) + "\""},
      {"a link at the merge output",
       [&] {
         WriteAll(Path("m._1"), "evil");
         link(victim, Path("m"))();
       },
       merge(Path("m._1"), Path("m")), "Unable to create file \"" + Path("m") + "\""},
      {"a dangling link at a part name", link(Path("created-elsewhere"), PartFileName(source, 1)),
       split(source), "Unable to create file \"" + PartFileName(source, 1) + "\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(victim, "the user's own file");
    row.plant();
    EXPECT_EQ(FailureInChild(row.operation, {}, 3), row.message);
    EXPECT_EQ(ReadAll(victim), "the user's own file");
    EXPECT_FALSE(Exists(Path("created-elsewhere")));
    if (row.name == "merge from a FIFO") {
      EXPECT_EQ(ReadAll(Path("m")), "keep");
    }
    for (const char* name :
         {"fifo", "l", "zero", "m", "m._1", "m._2", "m._3", "s.bin._1", "s.bin._2"}) {
      ::unlink(Path(name).c_str());
    }
  }
  // What the command line adds says why: no waiting for a reader of a FIFO output.
  WriteAll(Path("m._1"), "a");
  fifo(Path("m"))();
  EXPECT_EQ(FailureInChild(merge(Path("m._1"), Path("m")), {}, 3, true),
            "Unable to create file \"" + Path("m") + "\": not a regular file");
}

// The size read at the start is not the last word: bytes found past the last part fail the
// split instead of leaving them out of the run unnoticed.
TEST_F(SplitMergeTest, ASplitFailsWhenTheSourceHasBytesPastItsParts) {
  const std::string grows = Path("grows.log");
  WriteAll(grows, std::string(100, 'a'));
  RecordingHost host;
  host.parts = 2;
  host.onEvents = [&](int k) {
    if (k == 2) std::ofstream(grows, std::ios::app) << "late";
  };
  EXPECT_EQ(FailureText([&] { Split(host, grows, 50); }),
            "Unable to split file \"" + grows +
                "\": it holds more than its 2 parts of 50 bytes took; it grew during the split, "
                "or its size reads short");

  // A file cut short while it is read gives parts that are neither it nor what it was.
  const std::string shrinks = Path("shrinks.log");
  WriteAll(shrinks, std::string(100, 's'));
  RecordingHost cut;
  cut.parts = 3;
  cut.onEvents = [&](int k) {
    if (k == 2) ::truncate(shrinks.c_str(), 40);
  };
  EXPECT_EQ(
      FailureText([&] { Split(cut, shrinks, 34); }),
      "Unable to split file \"" + shrinks + "\": it shrank from 100 to 40 bytes during the split");

  // A file under /proc reads as empty but has content.
  const std::string proc = Path("version");
  ASSERT_EQ(::symlink("/proc/version", proc.c_str()), 0);
  const std::string content = ReadAll("/proc/version");
  ASSERT_FALSE(content.empty());
  RecordingHost small;
  small.parts = 2;
  EXPECT_NE(FailureText([&] {
              Split(small, proc, 10);
            }).find("it holds more than its 2 parts of 10 bytes"),
            std::string::npos);
  RecordingHost whole;
  whole.parts = 1;
  Split(whole, proc, 1 << 20);
  EXPECT_EQ(ReadAll(PartFileName(proc, 1)), content);
}

// The checksums are taken from the bytes copied from, once they are copied: a file written
// in place meanwhile is refused, not joined or listed with bytes it no longer holds.
TEST_F(SplitMergeTest, AFileWrittenInPlaceWhileItIsCopiedIsRefused) {
  // Without fine-grained stamps, a write in the clock tick of the one before leaves the
  // file's times as they were.
  const auto nextTick = [] { ::usleep(20000); };
  const std::string edited = Path("edited.txt");
  WriteAll(edited, std::string(100, 'e'));
  nextTick();
  RecordingHost edit;
  edit.parts = 2;
  edit.onEvents = [&](int k) {
    if (k == 2) {
      const int fd = ::open(edited.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
      ::close(fd);
    }
  };
  EXPECT_EQ(FailureText([&] { Split(edit, edited, 50); }),
            "Unable to split file \"" + edited + "\": it was written to during the split");
  // The run left is not one a merge joins.
  RecordingHost merge;
  EXPECT_NE(FailureText([&] {
              MergeFiles(merge, PartFileName(edited, 1), Path("joined"));
            }).find("did not finish"),
            std::string::npos);

  // A spoilt part put right once its first chunk is copied, and before that is hashed: the
  // joined file would hold the spoilt byte.
  struct PutRight : RecordingHost {
    std::function<void()> once;
    void PartProgress(int from, int to, int64_t copied, int64_t total) override {
      RecordingHost::PartProgress(from, to, copied, total);
      if (once) std::exchange(once, nullptr)();
    }
  };
  const std::string source = Path("m");
  const std::string bytes(static_cast<size_t>(kPartChunk + 1), 'a');
  WriteAll(source, bytes + bytes);
  RecordingHost split;
  split.parts = 2;
  Split(split, source, kPartChunk + 1);
  ASSERT_EQ(::unlink(source.c_str()), 0);
  const std::string first = PartFileName(source, 1);
  // Checked against the .sfv, and with nothing to check the run against, where each part is
  // still looked at once it is copied: the joined file would hold a byte of each version.
  for (const bool sfv : {true, false}) {
    SCOPED_TRACE(sfv ? "beside its .sfv" : "alone");
    if (!sfv) {
      ASSERT_EQ(::unlink((source + ".sfv").c_str()), 0);
    }
    WriteAll(first, "x" + bytes.substr(1));
    nextTick();
    PutRight host;
    host.once = [&] { WriteAll(first, bytes); };
    EXPECT_EQ(FailureText([&] { MergeFiles(host, first, source); }),
              "Unable to merge file \"" + first + "\": part \"" + first +
                  "\" changed during the merge, or its size reads short");
    EXPECT_FALSE(std::filesystem::exists(source));
  }
}

TEST_F(SplitMergeTest, ModesConflictAcrossOpenFiles) {
  const std::string path = Path("locked");
  WriteAll(path, "content");
  {
    OpenFile reader = OpenForReading(path);
    OpenFile second = OpenForReading(path);  // readers share
    EXPECT_EQ(FailureText([&] { OpenForCreating(path); }),
              "Unable to create file \"" + path + "\"");
  }
  EXPECT_EQ(ReadAll(path), "content");  // the refused create emptied nothing
  OpenFile writer = OpenForCreating(path);
  EXPECT_EQ(FailureText([&] { OpenForReading(path); }), "Unable to open file \"" + path + "\"");
  EXPECT_EQ(FailureText([&] { OpenForCreating(path); }), "Unable to create file \"" + path + "\"");
}

TEST_F(SplitMergeTest, EveryWayOfCopyingMovesTheSameBytes) {
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 5);
  WriteAll(Path("src"), bytes);
  for (auto method : {Copier::Method::CopyFileRange, Copier::Method::SendFile, Copier::Method::Pipe,
                      Copier::Method::ReadWrite}) {
    SCOPED_TRACE(static_cast<int>(method));
    OpenFile from = OpenForReading(Path("src"));
    OpenFile to = OpenForCreating(Path("dst"));
    Copier copier(method);
    EXPECT_EQ(copier.Copy(from, 7, to, 1024 * 1024 + 3), 1024 * 1024 + 3);
    EXPECT_EQ(copier.Copy(from, 7 + 1024 * 1024 + 3, to, -1),
              static_cast<int64_t>(bytes.size()) - 7 - 1024 * 1024 - 3);
    EXPECT_EQ(copier.Copy(from, static_cast<int64_t>(bytes.size()), to, 10), 0);
    to.CloseChecked();
    EXPECT_EQ(ReadAll(Path("dst")), bytes.substr(7));
  }
}

TEST_F(SplitMergeTest, CopyReachesOffsetsBeyond4GiB) {
  const int64_t far = (int64_t{1} << 32) + 4096;
  {
    OpenFile sparse = OpenForCreating(Path("sparse"));
    ASSERT_EQ(::pwrite(sparse.fd(), "tail", 4, far), 4);
  }
  for (auto method : {Copier::Method::CopyFileRange, Copier::Method::SendFile, Copier::Method::Pipe,
                      Copier::Method::ReadWrite}) {
    OpenFile from = OpenForReading(Path("sparse"));
    EXPECT_EQ(from.Size(), far + 4);
    OpenFile to = OpenForCreating(Path("end"));
    Copier copier(method);
    EXPECT_EQ(copier.Copy(from, far - 2, to, 100), 6);
    to.CloseChecked();
    EXPECT_EQ(ReadAll(Path("end")), std::string("\0\0tail", 6));
  }
}

// Every descriptor is in use, so no pipe can be had: the copy goes through the buffer.
TEST_F(SplitMergeTest, AnUnalignedCopyWithoutRoomForAPipeStillCopiesEveryByte) {
  const std::string bytes = RandomBytes(1024 * 1024 + 5);
  WriteAll(Path("src"), bytes);
  const std::string text = FailureInChild(
      [&] {
        OpenFile from = OpenForReading(Path("src"));
        OpenFile to = OpenForCreating(Path("dst"));
        while (::dup(from.fd()) >= 0) {
        }
        if (errno != EMFILE) throw Failure("dup failed otherwise");
        Copier copier;
        if (copier.Copy(from, 5, to, -1) != 1024 * 1024) throw Failure("short copy");
        to.CloseChecked();
      },
      [] {
        struct rlimit rl {
          64, 64
        };
        ::setrlimit(RLIMIT_NOFILE, &rl);
      });
  EXPECT_EQ(text, "(no failure)");
  EXPECT_TRUE(ReadAll(Path("dst")) == bytes.substr(5));
}

TEST_F(SplitMergeTest, AWriteErrorMidwayIsAFailureNamingTheFile) {
  const std::string source = Path("large.bin");
  WriteAll(source, RandomBytes(200000));
  const std::string splitText = FailureUnderSizeLimit(150000, [&] {
    RecordingHost host;
    host.parts = 1;
    Split(host, source, 200000);
  });
  EXPECT_EQ(splitText, "Unable to write file \"" + PartFileName(source, 1) + "\": File too large");

  // The merge's output is replaced only once it is complete: the earlier file stays as it
  // was, and nothing is left of the one that could not be written, however it was made.
  WriteAll(Path("j._1"), RandomBytes(100000));
  WriteAll(Path("j._2"), RandomBytes(100000));
  WriteAll(Path("j"), "the earlier j");
  const auto before = Listing();
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden);
    const std::string mergeText = FailureUnderSizeLimit(150000, [&] {
      RecordingHost host;
      MergeFiles(host, Path("j._1"), Path("j"), {.hiddenName = hidden});
    });
    EXPECT_EQ(mergeText, "Unable to write file \"" + Path("j") + "\": File too large");
    EXPECT_EQ(ReadAll(Path("j")), "the earlier j");
    EXPECT_EQ(Listing(), before);
  }
}

// Killed outright in the middle of a merge: the earlier output is as it was, at most a
// hidden file is left (none where the file system has unnamed files), and the next merge
// of that output removes it.
TEST_F(SplitMergeTest, AMergeKilledMidwayLeavesTheEarlierOutputAndNoPartialFile) {
  const std::string bytes = RandomBytes(300000);
  for (int k = 0; k < 3; ++k)
    WriteAll(Path("k._" + std::to_string(k + 1)), bytes.substr(k * 100000, 100000));
  WriteAll(Path("k"), "the earlier k");
  const auto before = Listing();
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(FailureInChild([&] {
                RecordingHost host;
                host.onEvents = [](int k) {
                  if (k == 2) ::raise(SIGKILL);
                };
                MergeFiles(host, Path("k._1"), Path("k"), {.hiddenName = hidden});
              }),
              "(ended by signal 9)");
    EXPECT_EQ(ReadAll(Path("k")), "the earlier k");
    auto left = Listing();
    if (hidden) {
      const auto partial = std::find_if(left.begin(), left.end(), [](const std::string& name) {
        return name.starts_with(".k.quarvel-partial-");
      });
      ASSERT_NE(partial, left.end());
      left.erase(partial);
    }
    EXPECT_EQ(left, before);
  }
  RecordingHost host;
  MergeFiles(host, Path("k._1"), Path("k"));
  EXPECT_EQ(ReadAll(Path("k")), bytes);
  EXPECT_EQ(Listing(), before);
}

// A merge into an output that another merge is writing is refused, not mixed with it. The
// hidden name is one that nothing had: what the user or another user made under such a name
// (a file, a link, a folder, a second name of a file) is neither removed nor written through,
// and blocks no merge.
TEST_F(SplitMergeTest, TheHiddenNameIsOneThatNothingHad) {
  WriteAll(Path("h._1"), "one");
  WriteAll(Path("h"), "the earlier h");
  RecordingHost host;
  std::string nested;
  host.onEvents = [&](int) {
    RecordingHost inner;
    nested = FailureText([&] { MergeFiles(inner, Path("h._1"), Path("h"), {.hiddenName = true}); });
  };
  MergeFiles(host, Path("h._1"), Path("h"), {.hiddenName = true});
  EXPECT_EQ(nested, "Unable to create file \"" + Path("h") + "\"");
  EXPECT_EQ(ReadAll(Path("h")), "one");

  WriteAll(Path("victim"), "the user's own file");
  WriteAll(Path(".h.quarvel-partial"), "a file the user named so");
  WriteAll(Path(".h.quarvel-partial-Twice1"), "a file with a second name");
  ASSERT_EQ(::link(Path(".h.quarvel-partial-Twice1").c_str(), Path("second").c_str()), 0);
  ASSERT_EQ(::symlink(Path("victim").c_str(), Path(".h.quarvel-partial-Linked").c_str()), 0);
  ASSERT_EQ(::mkdir(Path(".h.quarvel-partial-Folder").c_str(), 0700), 0);
  const auto before = Listing();
  WriteAll(Path("h._1"), "two");
  host.onEvents = nullptr;
  for (bool hidden : {true, false}) {
    EXPECT_EQ(
        FailureText([&] { MergeFiles(host, Path("h._1"), Path("h"), {.hiddenName = hidden}); }),
        "(no failure)");
  }
  EXPECT_EQ(ReadAll(Path("h")), "two");
  EXPECT_EQ(ReadAll(Path("victim")), "the user's own file");
  auto after = Listing();
  after.erase("h");
  auto expected = before;
  expected.erase("h");
  EXPECT_EQ(after, expected);
}

// Where a sandbox refuses the kernel's ways of copying, as some seccomp profiles do, the
// copy goes on by the next way, as cp does, and every byte arrives.
TEST_F(SplitMergeTest, ACopyRefusedByASandboxFallsBackToTheNextWay) {
  struct Row {
    std::string name;
    std::vector<long> refused;
    int error;
  };
  const std::vector<Row> rows = {
      {"copy_file_range EPERM", {SYS_copy_file_range}, EPERM},
      {"copy_file_range and sendfile EACCES", {SYS_copy_file_range, SYS_sendfile}, EACCES},
      {"splice EPERM", {SYS_splice}, EPERM},
      {"all three EPERM", {SYS_copy_file_range, SYS_sendfile, SYS_splice}, EPERM},
  };
  const std::string bytes = RandomBytes(3 * 4096 + 100);
  WriteAll(Path("src"), bytes);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = FailureInChild(
        [&] {
          RecordingHost host;
          host.parts = 4;
          Split(host, Path("src"), 4096);  // block-aligned parts
          MergeFiles(host, PartFileName(Path("src"), 1), Path("aligned"));
          host.parts = 3;
          Split(host, Path("src"), 4133);  // parts that start inside a block
          MergeFiles(host, PartFileName(Path("src"), 1), Path("unaligned"));
        },
        [&] { testing::RefuseSystemCalls(row.refused, row.error); });
    EXPECT_EQ(text, "(no failure)");
    EXPECT_TRUE(ReadAll(Path("aligned")) == bytes);
    EXPECT_TRUE(ReadAll(Path("unaligned")) == bytes);
  }
}

// What a split writes beside its parts is what sha256sum -c reads, on the parts before a
// join and on the file after it, whatever the name holds; a later split without it takes
// away a checksum file of an earlier run, and leaves one that lists other files alone.
TEST_F(SplitMergeTest, AChecksumFileFromASplitIsOneThatSha256sumAccepts) {
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 5);
  for (const std::string name : {"plain.bin", "back\\slash", "new\nline", "ends in\r"}) {
    SCOPED_TRACE(name);
    const std::string source = Path(name);
    WriteAll(source, bytes);
    RecordingHost host;
    host.parts = 3;
    Split(host, source, SplitSizeFor(bytes.size(), 3),
          SplitOptions{ChecksumFile::Sha256, {}, 0, {}});
    ::setenv("QUARVEL_SUMS", (name + ".sha256").c_str(), 1);
    const std::string check = "sha256sum --quiet --strict -c --ignore-missing \"$QUARVEL_SUMS\"";
    EXPECT_EQ(Shell(check), 0);
    ASSERT_EQ(::unlink(source.c_str()), 0);
    MergeFiles(host, PartFileName(source, 1), source);
    EXPECT_TRUE(ReadAll(source) == bytes);
    EXPECT_EQ(Shell(check), 0);
    for (int k = 1; k <= 3; ++k) ::unlink(PartFileName(source, k).c_str());
    EXPECT_EQ(Shell(check), 0);  // the joined file alone
  }
  const std::string plain = Path("plain.bin");
  const std::string sums = ReadAll(plain + ".sha256");
  EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), 4);
  EXPECT_NE(sums.find("  plain.bin._1\n"), std::string::npos);
  EXPECT_TRUE(sums.ends_with("  plain.bin\n"));

  // A split that writes another checksum file removes the earlier split's; one of the
  // user's, which a merge would read first, refuses the split and stays.
  RecordingHost host;
  host.parts = 2;
  Split(host, plain, static_cast<int32_t>(SplitSizeFor(bytes.size(), 2)));
  EXPECT_FALSE(Exists(plain + ".sha256"));
  EXPECT_TRUE(Exists(plain + ".sfv"));
  ASSERT_EQ(Shell("sha256sum plain.bin > plain.bin.sha256"), 0);
  const std::string users = ReadAll(plain + ".sha256");
  try {
    Split(host, plain, static_cast<int32_t>(SplitSizeFor(bytes.size(), 3)));
    ADD_FAILURE() << "split beside the user's checksum file";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.problem(), Problem::NotEarlierOutput);
    EXPECT_NE(std::string(failure.what()).find("plain.bin.sha256\""), std::string::npos);
  }
  EXPECT_EQ(ReadAll(plain + ".sha256"), users);
  EXPECT_FALSE(Exists(PartFileName(plain, 3)));
}

// What a split or merge writes is as private as what it came from, as cp makes a copy: the
// parts get the source's bits less the umask, the joined file the first part's, and a part
// or output that was there already takes the same.
TEST_F(SplitMergeTest, PartsAndJoinedFilesAreAsPrivateAsTheirSource) {
  const auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
  };
  for (mode_t source : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    SCOPED_TRACE(source);
    WriteAll(Path("s"), "0123456789");
    ASSERT_EQ(::chmod(Path("s").c_str(), source), 0);
    WriteAll(Path("s._2"), "left open");
    ASSERT_EQ(::chmod(Path("s._2").c_str(), 0666), 0);
    WriteAll(Path("j"), "earlier");
    ASSERT_EQ(::chmod(Path("j").c_str(), 0666), 0);
    const std::string text = FailureInChild(
        [&] {
          RecordingHost host;
          host.parts = 2;
          Split(host, Path("s"), 5, SplitOptions{ChecksumFile::Sha256, {}, 0, {}});
          MergeFiles(host, Path("s._1"), Path("j"));
        },
        [] { ::umask(022); });
    EXPECT_EQ(text, "(no failure)");
    const mode_t expected = source & ~mode_t{022};
    for (const char* name : {"s._1", "s._2", "s.sha256", "j"}) {
      EXPECT_EQ(modeOf(Path(name)), expected) << name;
    }
    EXPECT_EQ(ReadAll(Path("j")), "0123456789");
  }
}

// Other users in a shared folder (world-writable and sticky, as /tmp is): a part one of
// them adds to a user's run, or plants as a link, stops the merge before anything is
// written; a name one of them made first is not written into.
TEST_F(SplitMergeTest, AnotherUsersFilesInASharedFolderAreNeverJoinedOrWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two throwaway users needs root";
  constexpr uid_t kUser = 54321, kOther = 54322;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string shared = Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto file = [&](const std::string& name, const std::string& bytes, uid_t owner) {
    const std::string path = shared + "/" + name;
    WriteAll(path, bytes);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    return path;
  };
  const auto asUser = [&](const std::function<void()>& action) {
    return FailureInChild(action, [] {
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) {
        ::_exit(4);
      }
    });
  };
  // The user's merge of NAME._1 into NAME, and the refusal that names a planted part.
  const auto merge = [&](const std::string& name, const std::string& output) {
    return asUser([&] {
      RecordingHost host;
      MergeFiles(host, shared + "/" + name + "._1", output);
    });
  };
  const auto foreignPart = [&](const std::string& name, const std::string& part) {
    return "Unable to merge file \"" + shared + "/" + name + "._1\": part \"" + part +
           "\" belongs to another user than the first part";
  };
  // A regular part added to the run.
  file("a._1", "aaaa", kUser);
  file("a._2", "bb", kUser);
  const std::string planted = file("a._3", "", kOther);
  EXPECT_EQ(merge("a", shared + "/a"), foreignPart("a", planted));
  EXPECT_FALSE(Exists(shared + "/a"));
  // A link that another user planted, to the user's own secret.
  const std::string secret = file("secret", "the user's key", kUser);
  file("b._1", "bbbbbbbbbbbbbb", kUser);
  const std::string link = shared + "/b._2";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  EXPECT_EQ(merge("b", shared + "/b"), foreignPart("b", link));
  EXPECT_FALSE(Exists(shared + "/b"));
  // The user's split of NAME into two parts of 5 bytes.
  const auto split = [&](const std::string& name) {
    return asUser([&] {
      RecordingHost host;
      host.parts = 2;
      Split(host, shared + "/" + name, 5);
    });
  };
  // A part name, and an output name, that another user made first, to read what comes.
  file("c", "0123456789", kUser);
  const std::string first = file("c._2", "", kOther);
  EXPECT_EQ(split("c"), "Unable to create file \"" + first + "\"");
  EXPECT_EQ(ReadAll(first), "");
  file("d._1", "dddd", kUser);
  const std::string output = file("d", "", kOther);
  EXPECT_EQ(merge("d", output), "Unable to create file \"" + output + "\"");
  EXPECT_EQ(ReadAll(output), "");
  // A second name, linked there by the other user, of a file of the user's that others may
  // write: neither written into by a split nor joined by a merge.
  const std::string notes = file("notes", "the user's notes", kUser);
  file("e", "0123456789", kUser);
  ASSERT_EQ(::link(notes.c_str(), (shared + "/e._2").c_str()), 0);
  EXPECT_EQ(split("e"), "Unable to create file \"" + shared + "/e._2\"");
  EXPECT_EQ(ReadAll(notes), "the user's notes");
  file("g._1", "gggggggggggggggg", kUser);
  ASSERT_EQ(::link(notes.c_str(), (shared + "/g._2").c_str()), 0);
  EXPECT_EQ(merge("g", shared + "/g"), foreignPart("g", shared + "/g._2"));
  // Root's split never takes another user's files for its own earlier tail; one just above
  // its last part would be joined to the new run, so the split is refused.
  WriteAll(shared + "/h", "0123456789");
  const std::string theirs = file("h._2", "theirs", kOther);
  RecordingHost host;
  EXPECT_THROW(Split(host, shared + "/h", 695000), Failure);
  EXPECT_FALSE(Exists(shared + "/h._1"));
  EXPECT_EQ(ReadAll(theirs), "theirs");
}

// Sparse parts on tmpfs (which takes files of 2^62 bytes) claim more bytes together than a
// file can hold: the merge refuses them before it writes anything.
TEST_F(SplitMergeTest, PartsThatAddUpBeyondAnyFileAreRefused) {
  char folder[] = "/dev/shm/quarvel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string stem = std::string(folder) + "/huge";
  for (int k = 1; k <= 3; ++k) {
    const std::string part = PartFileName(stem, k);
    WriteAll(part, "");
    ASSERT_EQ(::truncate(part.c_str(), int64_t{1} << 62), 0) << std::strerror(errno);
  }
  RecordingHost host;
  try {
    MergeFiles(host, PartFileName(stem, 1), Path("joined"));
    ADD_FAILURE() << "merged";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.problem(), Problem::RunTooLarge);
  }
  EXPECT_FALSE(Exists(Path("joined")));
  std::filesystem::remove_all(folder);
}

// Root's re-split over another user's earlier parts writes over them in place, as it always
// has; stopped, it removes none of them (they are not its own), and the marker stays, so the
// run they now form is not joined.
TEST_F(SplitMergeTest, AStoppedSplitOverAnotherUsersPartsRemovesNoneOfThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string source = Path("o.bin");
  WriteAll(source, RandomBytes(30000, 5));
  RecordingHost first;
  first.parts = 3;
  SplitOptions none;
  none.checksum = ChecksumFile::None;
  Split(first, source, 10000, none);
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(::chown(PartFileName(source, k).c_str(), 54321, 54321), 0);
  LateStop stopped;
  stopped.parts = 3;
  EXPECT_THROW(Split(stopped, source, 10000, none), Stopped);
  for (int k = 1; k <= 3; ++k) {
    struct stat st {};
    ASSERT_EQ(::stat(PartFileName(source, k).c_str(), &st), 0) << k;
    EXPECT_EQ(st.st_uid, 54321u) << k;
  }
  EXPECT_TRUE(Exists(UnfinishedSplitMarker(source)));
  RecordingHost merging;
  EXPECT_THROW(MergeFiles(merging, PartFileName(source, 1), Path("joined")), Failure);
}

}  // namespace
}  // namespace quarvel
