// SPDX-License-Identifier: MIT
#include "splitmerge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "failure.h"
#include "fileio.h"
#include "naming.h"
#include "testfiles.h"

namespace quarvel {
namespace {

using testing::Exists;
using testing::FailureText;
using testing::FailureInChild;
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

  int32_t NumberOfParts() override { return parts; }
  int ProgressPosition() override { return position; }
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
    calls.push_back(std::to_string(from) + "-" + std::to_string(to) + ":" + std::to_string(copied >> 20) +
                    "/" + std::to_string(total >> 20));
  }
};

class SplitMergeTest : public testing::TempDirTest {};

TEST_F(SplitMergeTest, SplitProgressStepsAndEventPoints) {
  struct Row {
    int32_t parts;
    std::vector<int> positions;
  };
  const std::vector<Row> rows = {
      {2, {5, 55, 100}},
      {3, {5, 38, 71, 100}},
      {4, {5, 30, 55, 80, 100}},
      {7, {5, 19, 33, 47, 61, 75, 89, 100}},
      {13, {5, 12, 19, 26, 33, 40, 47, 54, 61, 68, 75, 82, 89, 96, 100}},
      {150, {5, 100}},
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
    SplitFile(host, source, static_cast<int32_t>(SplitSizeFor(1000, row.parts)));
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
  SplitFile(host, source, static_cast<int32_t>(20 * kMiB));
  EXPECT_EQ(host.positions, (std::vector<int>{5, 55, 100}));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"E", "5-55:8/20", "5-55:16/20", "E", "55-100:8/18",
                                                   "55-100:16/18"}));

  RecordingHost merging;
  MergeFiles(merging, PartFileName(source, 1), Path("joined"));
  EXPECT_EQ(merging.positions, (std::vector<int>{5, 15, 35, 100}));
  EXPECT_EQ(merging.calls, (std::vector<std::string>{"5-15:8/20", "5-15:16/20", "E", "15-35:8/18",
                                                      "15-35:16/18", "E"}));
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
    const std::string source = Path("s" + std::to_string(row.size) + "_" +
                                    std::to_string(row.parts));
    const std::string bytes = RandomBytes(row.size);
    WriteAll(source, bytes);
    RecordingHost host;
    host.parts = row.parts;
    SplitFile(host, source, row.splitSize);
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

TEST_F(SplitMergeTest, ResplitOverwritesLowerPartsAndLeavesHigherOnes) {
  const std::string source = Path("r.bin");
  WriteAll(source, std::string(12, 'a'));
  RecordingHost host;
  host.parts = 4;
  SplitFile(host, source, 3);
  WriteAll(source, std::string(4, 'b'));
  host.parts = 2;
  SplitFile(host, source, 2);
  EXPECT_EQ(ReadAll(PartFileName(source, 1)), "bb");  // emptied first, then rewritten
  EXPECT_EQ(ReadAll(PartFileName(source, 2)), "bb");
  EXPECT_EQ(ReadAll(PartFileName(source, 3)), "aaa");
  EXPECT_EQ(ReadAll(PartFileName(source, 4)), "aaa");
}

TEST_F(SplitMergeTest, SplitThenMergeGivesTheSourceBack) {
  const std::string source = Path("photo.jpg");
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 17);
  WriteAll(source, bytes);
  for (int32_t parts : {2, 3, 7, 101}) {
    SCOPED_TRACE(parts);
    RecordingHost host;
    host.parts = parts;
    SplitFile(host, source, static_cast<int32_t>(SplitSizeFor(bytes.size(), parts)));
    const std::string output = Path("joined.jpg");
    MergeFiles(host, PartFileName(source, 1), output);
    EXPECT_EQ(ReadAll(output), bytes);
    for (int k = 1; k <= parts; ++k) ::unlink(PartFileName(source, k).c_str());
  }
}

TEST_F(SplitMergeTest, MergeFollowsTheRunUntilTheFirstGap) {
  const std::string first = Path("m.txt._1");
  WriteAll(first, "one");
  WriteAll(Path("m.txt._2"), "");
  WriteAll(Path("m.txt._3"), "three");
  WriteAll(Path("m.txt._5"), "five");
  RecordingHost host;
  MergeFiles(host, first, Path("m.txt"));
  EXPECT_EQ(ReadAll(Path("m.txt")), "onethree");
  EXPECT_EQ(host.positions, (std::vector<int>{5, 15, 35, 65, 100}));
  EXPECT_EQ(host.events, 3);
  EXPECT_EQ(ReadAll(Path("m.txt._5")), "five");

  // A missing part 2 leaves a copy of part 1; a directory ends the run as a gap does.
  ::unlink(Path("m.txt._2").c_str());
  ASSERT_EQ(::mkdir(Path("m.txt._2").c_str(), 0755), 0);
  RecordingHost again;
  MergeFiles(again, first, Path("m.txt"));
  EXPECT_EQ(ReadAll(Path("m.txt")), "one");
  EXPECT_EQ(again.positions, (std::vector<int>{5, 15, 100}));
}

TEST_F(SplitMergeTest, MergeProgressIsLimitedTo100) {
  for (int k = 1; k <= 6; ++k) WriteAll(Path("p._" + std::to_string(k)), "x");
  RecordingHost host;
  MergeFiles(host, Path("p._1"), Path("p"));
  EXPECT_EQ(host.positions, (std::vector<int>{5, 15, 35, 65, 100}));
  EXPECT_EQ(host.events, 6);
  EXPECT_EQ(ReadAll(Path("p")), "xxxxxx");
}

TEST_F(SplitMergeTest, FailuresNameTheFileAndWriteNothingTheyNeedNot) {
  RecordingHost host;
  host.parts = 2;
  const std::string missing = Path("missing.bin");
  EXPECT_EQ(FailureText([&] { SplitFile(host, missing, 10); }),
            "Unable to open file \"" + missing + "\"");
  EXPECT_EQ(host.position, 5);

  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  EXPECT_EQ(FailureText([&] { SplitFile(host, Path("folder"), 10); }),
            "Unable to open file \"" + Path("folder") + "\"");

  // A part that cannot be created fails after its progress step.
  const std::string source = Path("s.bin");
  WriteAll(source, "0123456789");
  ASSERT_EQ(::mkdir(PartFileName(source, 1).c_str(), 0755), 0);
  RecordingHost partHost;
  partHost.parts = 2;
  EXPECT_EQ(FailureText([&] { SplitFile(partHost, source, 5); }),
            "Unable to create file \"" + PartFileName(source, 1) + "\"");
  EXPECT_EQ(partHost.position, 55);

  EXPECT_EQ(FailureText([&] { MergeFiles(host, PartFileName(source, 2), Path("folder")); }),
            "Unable to open file \"" + PartFileName(source, 2) + "\"");
  WriteAll(Path("t._1"), "t");
  EXPECT_EQ(FailureText([&] { MergeFiles(host, Path("t._1"), Path("folder")); }),
            "Unable to create file \"" + Path("folder") + "\"");
  EXPECT_EQ(FailureText([&] { MergeFiles(host, Path("t._1"), Path("nowhere/t")); }),
            "Unable to create file \"" + Path("nowhere/t") + "\"");
}

TEST_F(SplitMergeTest, SplitRefusesPartsThatCannotHoldTheSource) {
  const std::string source = Path("big.bin");
  WriteAll(source, std::string(5000, 'z'));
  struct Row {
    int32_t parts, splitSize;
    std::string message;
  };
  const std::vector<Row> rows = {
      {1000, 1, ": 1000 parts of 1 bytes cannot hold its 5000 bytes"},
      {2, 2499, ": 2 parts of 2499 bytes cannot hold its 5000 bytes"},
      {3, 0, ": the split size 0 must be at least 1"},
      {1, -7, ": the split size -7 must be at least 1"},
  };
  for (const auto& row : rows) {
    RecordingHost host;
    host.parts = row.parts;
    EXPECT_EQ(FailureText([&] { SplitFile(host, source, row.splitSize); }),
              "Unable to split file \"" + source + "\"" + row.message);
    EXPECT_FALSE(Exists(PartFileName(source, 1)));
    EXPECT_EQ(host.events, 0);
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
  EXPECT_EQ(ReadAll(Path("d/a._1")) + ReadAll(Path("d/a._2")) + ReadAll(Path("d/a._3")),
            "112233");
}

TEST_F(SplitMergeTest, MergeWithoutItsFirstPartLeavesTheOutputAlone) {
  WriteAll(Path("out"), "keep me");
  RecordingHost host;
  EXPECT_EQ(FailureText([&] { MergeFiles(host, Path("out._1"), Path("out")); }),
            "Unable to open file \"" + Path("out._1") + "\"");
  EXPECT_EQ(ReadAll(Path("out")), "keep me");
  EXPECT_EQ(host.position, 5);
  EXPECT_FALSE(Exists(Path("fresh")));
  EXPECT_THROW(MergeFiles(host, Path("fresh._1"), Path("fresh")), Failure);
  EXPECT_FALSE(Exists(Path("fresh")));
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
    SplitFile(inner, Path("other._1"), 3);
  };
  SplitFile(host, source, 10000);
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
  const auto split = [&](const std::string& path) { return [&, path] { SplitFile(host, path, 5); }; };
  const auto merge = [&](const std::string& first, const std::string& out) {
    return [&, first, out] { MergeFiles(host, first, out); };
  };
  const auto fifo = [](const std::string& path) { return [path] { ::mkfifo(path.c_str(), 0600); }; };
  const auto link = [](const std::string& target, const std::string& path) {
    return [target, path] { (void)!::symlink(target.c_str(), path.c_str()); };
  };
  const std::vector<Row> rows = {
      {"split a FIFO", fifo(Path("fifo")), split(Path("fifo")), "Unable to open file \"" + Path("fifo") + "\""},
      {"split a link to a FIFO", [&] { fifo(Path("fifo"))(); link(Path("fifo"), Path("l"))(); },
       split(Path("l")), "Unable to open file \"" + Path("l") + "\""},
      {"split a link to /dev/zero", link("/dev/zero", Path("zero")), split(Path("zero")),
       "Unable to open file \"" + Path("zero") + "\""},
      {"merge from a FIFO", [&] { fifo(Path("m._1"))(); WriteAll(Path("m"), "keep"); },
       merge(Path("m._1"), Path("m")), "Unable to open file \"" + Path("m._1") + "\""},
      {"merge a FIFO part", [&] { WriteAll(Path("m._1"), "a"); fifo(Path("m._2"))(); },
       merge(Path("m._1"), Path("m")), "Unable to open file \"" + Path("m._2") + "\""},
      {"merge a part linked to /dev/zero",
       [&] { WriteAll(Path("m._1"), "a"); link("/dev/zero", Path("m._2"))(); },
       merge(Path("m._1"), Path("m")), "Unable to open file \"" + Path("m._2") + "\""},
      {"a FIFO at a part name", fifo(PartFileName(source, 2)), split(source),
       "Unable to create file \"" + PartFileName(source, 2) + "\""},
      {"a link at a part name", link(victim, PartFileName(source, 1)), split(source),
       "Unable to create file \"" + PartFileName(source, 1) + "\""},
      {"a link at the merge output", [&] { WriteAll(Path("m._1"), "evil"); link(victim, Path("m"))(); },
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
    for (const char* name : {"fifo", "l", "zero", "m", "m._1", "m._2", "s.bin._1", "s.bin._2"}) {
      ::unlink(Path(name).c_str());
    }
  }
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
  EXPECT_EQ(FailureText([&] { SplitFile(host, grows, 50); }),
            "Unable to split file \"" + grows +
                "\": it holds more than its 2 parts of 50 bytes took; it grew during the split, "
                "or its size reads short");

  // A file under /proc reads as empty but has content.
  const std::string proc = Path("version");
  ASSERT_EQ(::symlink("/proc/version", proc.c_str()), 0);
  const std::string content = ReadAll("/proc/version");
  ASSERT_FALSE(content.empty());
  RecordingHost small;
  small.parts = 2;
  EXPECT_NE(FailureText([&] { SplitFile(small, proc, 10); }).find("it holds more than its 2 parts of 10 bytes"),
            std::string::npos);
  RecordingHost whole;
  whole.parts = 1;
  SplitFile(whole, proc, 1 << 20);
  EXPECT_EQ(ReadAll(PartFileName(proc, 1)), content);
}

TEST_F(SplitMergeTest, ModesConflictAcrossOpenFiles) {
  const std::string path = Path("locked");
  WriteAll(path, "content");
  {
    OpenFile reader = OpenForReading(path);
    OpenFile second = OpenForReading(path);  // readers share
    EXPECT_EQ(FailureText([&] { OpenForCreating(path); }), "Unable to create file \"" + path + "\"");
  }
  EXPECT_EQ(ReadAll(path), "content");  // the refused create emptied nothing
  OpenFile writer = OpenForCreating(path);
  EXPECT_EQ(FailureText([&] { OpenForReading(path); }), "Unable to open file \"" + path + "\"");
  EXPECT_EQ(FailureText([&] { OpenForCreating(path); }), "Unable to create file \"" + path + "\"");
}

TEST_F(SplitMergeTest, EveryWayOfCopyingMovesTheSameBytes) {
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 5);
  WriteAll(Path("src"), bytes);
  for (auto method : {Copier::Method::CopyFileRange, Copier::Method::SendFile,
                      Copier::Method::Pipe, Copier::Method::ReadWrite}) {
    SCOPED_TRACE(static_cast<int>(method));
    OpenFile from = OpenForReading(Path("src"));
    OpenFile to = OpenForCreating(Path("dst"));
    Copier copier;
    copier.ForceMethod(method);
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
  for (auto method : {Copier::Method::CopyFileRange, Copier::Method::SendFile,
                      Copier::Method::Pipe, Copier::Method::ReadWrite}) {
    OpenFile from = OpenForReading(Path("sparse"));
    EXPECT_EQ(from.Size(), far + 4);
    OpenFile to = OpenForCreating(Path("end"));
    Copier copier;
    copier.ForceMethod(method);
    EXPECT_EQ(copier.Copy(from, far - 2, to, 100), 6);
    to.CloseChecked();
    EXPECT_EQ(ReadAll(Path("end")), std::string("\0\0tail", 6));
  }
}

// Every descriptor is in use, so no pipe can be had: the copy goes through the buffer.
TEST_F(SplitMergeTest, AnUnalignedCopyWithoutRoomForAPipeStillCopiesEveryByte) {
  const std::string bytes = RandomBytes(1024 * 1024 + 5);
  WriteAll(Path("src"), bytes);
  const std::string text = FailureInChild([&] {
    OpenFile from = OpenForReading(Path("src"));
    OpenFile to = OpenForCreating(Path("dst"));
    while (::dup(from.fd()) >= 0) {
    }
    if (errno != EMFILE) throw Failure("dup failed otherwise");
    Copier copier;
    if (copier.Copy(from, 5, to, -1) != 1024 * 1024) throw Failure("short copy");
    to.CloseChecked();
  }, [] {
    struct rlimit rl {64, 64};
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
    SplitFile(host, source, 200000);
  });
  EXPECT_EQ(splitText, "Unable to write file \"" + PartFileName(source, 1) + "\": File too large");

  WriteAll(Path("j._1"), RandomBytes(100000));
  WriteAll(Path("j._2"), RandomBytes(100000));
  const std::string mergeText = FailureUnderSizeLimit(150000, [&] {
    RecordingHost host;
    MergeFiles(host, Path("j._1"), Path("j"));
  });
  EXPECT_EQ(mergeText, "Unable to write file \"" + Path("j") + "\": File too large");
}

}  // namespace
}  // namespace quarvel
