// SPDX-License-Identifier: MIT
// Recovery sets: any N parts of a run split with --recovery=N come back byte for byte, and
// nothing else passes for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/par2create.h"
#include "engine/par2packets.h"
#include "engine/recovery.h"
#include "engine/splitmerge.h"
#include "tests/testfiles.h"

namespace quarvel {
namespace {

using testing::Exists;
using testing::RandomBytes;
using testing::ReadAll;
using testing::WriteAll;

class QuietHost : public SplitMergeHost {
 public:
  void SetProgressPosition(int) override {}
  void ProcessPendingEvents() override {}
};

enum class Damage { Missing, Truncated, FlippedByte };

class RecoveryTest : public testing::TempDirTest {
 protected:
  // Splits a file of `size` random bytes into parts of `partSize` with `recovery` recovery
  // parts; the bytes.
  std::string SplitWithRecovery(const std::string& name, size_t size, int64_t partSize,
                                int recovery, SplitOptions options = {}) {
    const std::string bytes = RandomBytes(size);
    WriteAll(Path(name), bytes);
    options.recovery = recovery;
    SplitFile(host_, Path(name), partSize, options);
    return bytes;
  }
  void Spoil(const std::string& path, Damage damage) {
    switch (damage) {
      case Damage::Missing:
        ASSERT_EQ(::unlink(path.c_str()), 0) << path;
        break;
      case Damage::Truncated:
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        break;
      case Damage::FlippedByte: {
        std::string bytes = ReadAll(path);
        ASSERT_FALSE(bytes.empty());
        bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x20);
        WriteAll(path, bytes);
        break;
      }
    }
  }
  // Merges the run of firstPart into `out`; what it told.
  std::vector<std::string> Merge(const std::string& firstPart, const std::string& out) {
    std::vector<std::string> told;
    MergeFiles(host_, firstPart, out,
               {.told = [&told](const std::string& text) { told.push_back(text); }});
    return told;
  }
  static bool Mentions(const std::vector<std::string>& told, const std::string& text) {
    return std::any_of(told.begin(), told.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

  QuietHost host_;
};

// Each single part missing, cut short or changed, with one and two recovery parts; with two,
// any two at once. The last part is shorter than the others.
TEST_F(RecoveryTest, AnyNPartsComeBackByteForByte) {
  for (int recovery : {1, 2}) {
    for (Damage damage : {Damage::Missing, Damage::Truncated, Damage::FlippedByte}) {
      std::vector<std::vector<int64_t>> losses = {{1}, {2}, {3}, {4}, {5}};
      if (recovery == 2) losses.insert(losses.end(), {{1, 5}, {2, 3}, {4, 5}});
      for (const std::vector<int64_t>& lost : losses) {
        SCOPED_TRACE(std::to_string(recovery) + " recovery, damage " +
                     std::to_string(static_cast<int>(damage)) + ", first lost part " +
                     std::to_string(lost.front()));
        const std::string bytes = SplitWithRecovery("f.bin", 4 * 7000 + 1234, 7000, recovery);
        for (const std::string& name : par2::RecoverySetNames(Path("f.bin"), recovery)) {
          ASSERT_TRUE(Exists(name)) << name;
        }
        for (int64_t part : lost) Spoil(PartFileName(Path("f.bin"), part), damage);
        const std::vector<std::string> told = Merge(Path("f.bin._1"), Path("out"));
        EXPECT_EQ(ReadAll(Path("out")), bytes);
        for (int64_t part : lost) {
          EXPECT_TRUE(Mentions(told, "f.bin._" + std::to_string(part) + "\": ")) << told.size();
        }
        EXPECT_EQ(told.size(), lost.size());
        // The user's parts stay as they were: the merge rebuilds beside them.
        EXPECT_EQ(Exists(PartFileName(Path("f.bin"), lost.front())), damage != Damage::Missing);
      }
    }
  }
}

// The joined file never takes the name of a part that is gone and rebuilt from the set:
// the run would be left with the whole file in that part's place.
TEST_F(RecoveryTest, TheOutputNeverTakesALostPartsName) {
  SplitWithRecovery("f.bin", 4 * 7000 + 1234, 7000, 2);
  for (const char* lost : {"f.bin._5", "f.bin._1", "f.bin._3"}) {
    SCOPED_TRACE(lost);
    const std::string kept = ReadAll(Path(lost));
    Spoil(Path(lost), Damage::Missing);
    const std::string said = testing::FailureText([&] { Merge(Path("f.bin._1"), Path(lost)); });
    EXPECT_NE(said.find("one of the parts"), std::string::npos) << said;
    EXPECT_FALSE(Exists(Path(lost)));
    WriteAll(Path(lost), kept);
  }
}

// More damage than recovery parts: refused before anything is written, naming the parts.
TEST_F(RecoveryTest, MoreLostPartsThanRecoveryPartsAreRefused) {
  SplitWithRecovery("f.bin", 30000, 7000, 1);
  WriteAll(Path("out"), "earlier");
  Spoil(Path("f.bin._2"), Damage::Missing);
  Spoil(Path("f.bin._4"), Damage::FlippedByte);
  try {
    Merge(Path("f.bin._1"), Path("out"));
    FAIL() << "merged";
  } catch (const Failure& failure) {
    const std::string said = failure.what();
    EXPECT_NE(said.find("f.bin._2\""), std::string::npos) << said;
    EXPECT_NE(said.find("f.bin._4\""), std::string::npos) << said;
  }
  EXPECT_EQ(ReadAll(Path("out")), "earlier");
}

// A part above those the recovery parts describe (a stray file, the tail of another run) is
// none of their split's: joined, it would make another file. The merge and the repair refuse
// the run, whole or damaged, naming it; the earlier output stays.
TEST_F(RecoveryTest, APartBeyondTheDescribedRunIsRefused) {
  // Five full parts: the stray one is as long as they are, as a sixth part would be.
  SplitWithRecovery("f.bin", 5 * 7000, 7000, 1);
  WriteAll(Path("f.bin._6"), RandomBytes(7000));
  WriteAll(Path("out"), "earlier");
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a part missing" : "every part whole");
    if (damaged) Spoil(Path("f.bin._3"), Damage::Missing);
    for (bool repair : {false, true}) {
      try {
        if (repair) {
          RepairRun(host_, Path("f.bin._1"), {});
        } else {
          Merge(Path("f.bin._1"), Path("out"));
        }
        FAIL() << (repair ? "repaired" : "merged");
      } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("f.bin._6\" follows the last part"),
                  std::string::npos)
            << failure.what();
      }
    }
    EXPECT_EQ(ReadAll(Path("out")), "earlier");
    EXPECT_EQ(Exists(Path("f.bin._3")), !damaged);
  }
}

// A set from another split of the file is passed over with a word, a damaged recovery slice
// is left out, and a volume that is a link is not followed; the rest still rebuild where
// they can.
TEST_F(RecoveryTest, SetsOfAnotherSplitOrDamagedArePassedOver) {
  // An earlier split of other bytes, whose first volume comes back beside the new run.
  WriteAll(Path("f.bin"), std::string(30000, 'e'));
  SplitOptions earlier;
  earlier.recovery = 2;
  SplitFile(host_, Path("f.bin"), 7000, earlier);
  std::filesystem::copy_file(Path("f.bin.vol00+01.par2"), Path("earlier.par2"));
  const std::string bytes = SplitWithRecovery("f.bin", 30000, 7000, 2);
  std::filesystem::rename(Path("earlier.par2"), Path("f.bin.vol00+01.par2"));
  EXPECT_TRUE(Merge(Path("f.bin._1"), Path("out")).empty());
  EXPECT_EQ(ReadAll(Path("out")), bytes);
  // Two lost parts cannot come back from the one recovery slice of this split left.
  Spoil(Path("f.bin._3"), Damage::Missing);
  Spoil(Path("f.bin._4"), Damage::Missing);
  std::vector<std::string> told;
  EXPECT_THROW(MergeFiles(host_, Path("f.bin._1"), Path("out2"),
                          {.told = [&told](const std::string& text) { told.push_back(text); }}),
               Failure);
  EXPECT_TRUE(Mentions(told, "f.bin.vol00+01.par2\" matches none of the parts")) << told.size();
  EXPECT_FALSE(Exists(Path("out2")));
  // A damaged recovery slice is left out; the other still rebuilds.
  SplitWithRecovery("g.bin", 30000, 7000, 2);
  const std::string g = ReadAll(Path("g.bin"));
  Spoil(Path("g.bin._3"), Damage::Missing);
  std::string volume = ReadAll(Path("g.bin.vol00+01.par2"));
  volume[64 + 4 + 100] = static_cast<char>(volume[64 + 4 + 100] ^ 1);
  WriteAll(Path("g.bin.vol00+01.par2"), volume);
  Merge(Path("g.bin._1"), Path("out3"));
  EXPECT_EQ(ReadAll(Path("out3")), g);
  // One that is a link, to a good copy even, is not followed, and says so.
  const std::string h = SplitWithRecovery("h.bin", 30000, 7000, 1);
  std::filesystem::rename(Path("h.bin.vol00+01.par2"), Path("copy.vol"));
  ASSERT_EQ(::symlink(Path("copy.vol").c_str(), Path("h.bin.vol00+01.par2").c_str()), 0);
  told = Merge(Path("h.bin._1"), Path("out4"));
  EXPECT_EQ(ReadAll(Path("out4")), h);
  EXPECT_TRUE(Mentions(told, "h.bin.vol00+01.par2\" is not a regular file")) << told.size();
}

// More parts asked for than the file has bytes: the empty ones after the last byte are no
// slice of the set, and still the run's.
TEST_F(RecoveryTest, EmptyPartsAfterTheLastByteBelongToTheRun) {
  SplitOptions options;
  options.parts = 8;
  const std::string bytes = SplitWithRecovery("f.bin", 5, 1, 1, options);
  ASSERT_TRUE(Exists(Path("f.bin._8")));
  Spoil(Path("f.bin._2"), Damage::Missing);
  Merge(Path("f.bin._1"), Path("out"));
  EXPECT_EQ(ReadAll(Path("out")), bytes);
}

// The parts and their set come from one read of the source: a source that changes under
// it, or a split stopped, leaves no run that a merge joins; the checksum file asked for
// beside the set vouches for the parts.
TEST_F(RecoveryTest, ASplitWithRecoveryReadsItsSourceOnce) {
  struct Watching : QuietHost {
    std::function<void(int)> onEvents;
    int events = 0;
    bool stop = false;
    void ProcessPendingEvents() override {
      if (onEvents) onEvents(++events);
    }
    bool StopRequested() override { return stop; }
  };
  std::string source;
  const struct {
    const char* what;
    int event;  // 1 before the parts are begun, 2 once their bytes are read
    std::function<void(Watching&)> act;
    std::string said;  // what the failure says, after the file's name; empty: stopped
  } rows[] = {
      {"shrinks", 1, [&](Watching&) { ::truncate(source.c_str(), 40); },
       "it shrank from 100 to 40 bytes during the split"},
      {"grows", 2, [&](Watching&) { std::ofstream(source, std::ios::app) << "late"; },
       "it holds more than its 3 parts of 34 bytes took"},
      {"is written", 2,
       [&](Watching&) {
         const int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
         ::close(fd);
       },
       "it was written to during the split"},
      {"is stopped", 2, [](Watching& host) { host.stop = true; }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    source = Path(std::string("s ") + row.what);  // a run of its own, no earlier one
    WriteAll(source, std::string(100, 's'));
    ::usleep(20000);  // a write in the clock tick of the one before leaves the times alone
    Watching host;
    host.onEvents = [&](int k) {
      if (k == row.event) row.act(host);
    };
    SplitOptions options;
    options.recovery = 1;
    const std::string said = testing::FailureText([&] { SplitFile(host, source, 34, options); });
    if (row.said.empty()) {
      EXPECT_NE(said.find("Stopped"), std::string::npos) << said;
      EXPECT_FALSE(Exists(PartFileName(source, 1)));
    } else {
      EXPECT_NE(said.find("\"" + source + "\": " + row.said), std::string::npos) << said;
      EXPECT_THROW(Merge(PartFileName(source, 1), Path("out")), Failure);
    }
    for (const std::string& name : par2::RecoverySetNames(source, 1)) {
      EXPECT_FALSE(Exists(name)) << name;
    }
  }

  // An .sfv beside the set, and a .sha256, whose whole-file line needs the parts in order.
  for (const auto& [kind, check] :
       {std::pair{ChecksumFile::Sfv, "cksfv -q -f c.bin.sfv"},
        std::pair{ChecksumFile::Sha256, "sha256sum --quiet --strict -c c.bin.sha256"}}) {
    SplitOptions options;
    options.checksum = kind;
    SplitWithRecovery("c.bin", 3 * 70000 + 5, 70000, 2, options);
    EXPECT_EQ(std::system(("cd '" + dir_ + "' && " + check + " >/dev/null").c_str()), 0) << check;
    Spoil(Path("c.bin._2"), Damage::Missing);
    RepairRun(host_, Path("c.bin._1"), {});
    EXPECT_EQ(std::system(("cd '" + dir_ + "' && " + check + " >/dev/null").c_str()), 0) << check;
  }
}

// A long run is one set: any N of its parts come back, wherever they are, and N + 1 do not.
// A run longer than the format's 32,768 slices is refused before a part is written.
TEST_F(RecoveryTest, ALongRunLosesAnyNParts) {
  const std::string bytes = SplitWithRecovery("f.bin", 600 * 10 - 3, 10, 3);
  Spoil(Path("f.bin._1"), Damage::Missing);
  Spoil(Path("f.bin._300"), Damage::FlippedByte);
  Spoil(Path("f.bin._600"), Damage::Truncated);
  EXPECT_EQ(Merge(Path("f.bin._1"), Path("out")).size(), 3u);
  EXPECT_EQ(ReadAll(Path("out")), bytes);
  Spoil(Path("f.bin._2"), Damage::Missing);
  EXPECT_THROW(Merge(Path("f.bin._1"), Path("out2")), Failure);
  SplitOptions tooMany;
  tooMany.parts = static_cast<int32_t>(par2::kMostInputSlices) + 1;
  tooMany.recovery = 1;
  WriteAll(Path("g.bin"), "0123456789");
  const std::string said =
      testing::FailureText([&] { SplitFile(host_, Path("g.bin"), 1, tooMany); });
  EXPECT_NE(said.find("32768"), std::string::npos) << said;
  EXPECT_FALSE(Exists(Path("g.bin._1")));
}

// Repair puts the rebuilt parts in place, so that the run passes its checksum file again;
// a run split without recovery parts has none, and those of an earlier split are gone.
TEST_F(RecoveryTest, RepairRebuildsThePartsInPlace) {
  SplitOptions options;
  options.checksum = ChecksumFile::Sha256;
  options.numbered = true;
  const std::string bytes = SplitWithRecovery("f.bin", 30000, 7000, 2, options);
  const std::string second = ReadAll(Path("f.bin.002"));
  Spoil(Path("f.bin.002"), Damage::Missing);
  Spoil(Path("f.bin.005"), Damage::Truncated);
  std::vector<std::string> told;
  RepairRun(host_, Path("f.bin.001"), [&](const std::string& text) { told.push_back(text); });
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(ReadAll(Path("f.bin.002")), second);
  EXPECT_EQ(
      std::system(("cd '" + dir_ + "' && sha256sum --quiet --strict -c f.bin.sha256").c_str()), 0);
  told.clear();
  RepairRun(host_, Path("f.bin.001"), [&](const std::string& text) { told.push_back(text); });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("is whole"), std::string::npos);
  // Split again without recovery: the earlier set would describe other parts.
  SplitOptions plain;
  plain.numbered = true;
  SplitFile(host_, Path("f.bin"), 7000, plain);
  for (const std::string& name : par2::RecoverySetNames(Path("f.bin"), 2)) {
    EXPECT_FALSE(Exists(name)) << name;
  }
  EXPECT_THROW(RepairRun(host_, Path("f.bin.001"), {}), Failure);
}

// Written into the folder of -o, and named after the run's own naming.
TEST_F(RecoveryTest, RecoveryPartsGoWhereThePartsGo) {
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0700), 0);
  SplitOptions options;
  options.partsStem = Path("elsewhere/f.bin");
  options.parts = 3;
  const std::string bytes = SplitWithRecovery("f.bin", 3000, 1000, 1, options);
  EXPECT_TRUE(Exists(Path("elsewhere/f.bin.par2")));
  EXPECT_TRUE(Exists(Path("elsewhere/f.bin.vol00+01.par2")));
  Spoil(Path("elsewhere/f.bin._2"), Damage::Missing);
  Merge(Path("elsewhere/f.bin._1"), Path("out"));
  EXPECT_EQ(ReadAll(Path("out")), bytes);
}

// Parts that are links to the user's own whole files count as whole, as a merge takes them;
// a run whose every part is gone comes back from recovery parts enough for all of it.
TEST_F(RecoveryTest, LinkedPartsAreWholeAndALostRunComesBackWhole) {
  const std::string bytes = SplitWithRecovery("f.bin", 30000, 7000, 2);
  for (int part : {2, 3, 4}) {
    const std::string name = "f.bin._" + std::to_string(part);
    std::filesystem::rename(Path(name), Path("kept" + std::to_string(part)));
    std::filesystem::create_symlink(Path("kept" + std::to_string(part)), Path(name));
  }
  EXPECT_TRUE(Merge(Path("f.bin._1"), Path("out")).empty());
  EXPECT_EQ(ReadAll(Path("out")), bytes);

  const std::string small = SplitWithRecovery("g.bin", 3000, 1000, 3);
  for (int part : {1, 2, 3}) Spoil(Path("g.bin._" + std::to_string(part)), Damage::Missing);
  EXPECT_EQ(Merge(Path("g.bin._1"), Path("out2")).size(), 3u);
  EXPECT_EQ(ReadAll(Path("out2")), small);
}

// A set over 3000 parts is written, and the run repaired, under a common limit of 1024 open
// files.
TEST_F(RecoveryTest, ManyPartsFitTheLimitOfOpenFiles) {
  WriteAll(Path("f.bin"), RandomBytes(3000));
  const std::string failure = testing::FailureInChild(
      [&] {
        SplitOptions options;
        options.recovery = 100;
        SplitFile(host_, Path("f.bin"), 1, options);
      },
      [] {
        struct rlimit limit {
          1024, 1024
        };
        ::setrlimit(RLIMIT_NOFILE, &limit);
      },
      60);
  EXPECT_EQ(failure, "(no failure)");
  EXPECT_TRUE(Exists(par2::RecoverySetNames(Path("f.bin"), 100).back()));
  Spoil(Path("f.bin._2077"), Damage::FlippedByte);
  Spoil(Path("f.bin._3"), Damage::Missing);
  const std::string repaired =
      testing::FailureInChild([&] { RepairRun(host_, Path("f.bin._1"), {}); },
                              [] {
                                struct rlimit limit {
                                  1024, 1024
                                };
                                ::setrlimit(RLIMIT_NOFILE, &limit);
                              },
                              60);
  EXPECT_EQ(repaired, "(no failure)");
  Merge(Path("f.bin._1"), Path("out"));
  EXPECT_EQ(ReadAll(Path("out")), RandomBytes(3000));
}

TEST_F(RecoveryTest, ADamagedShardIsLeftOutWhereOthersSuffice) {
  const std::string bytes = SplitWithRecovery("f.bin", 30000, 7000, 2);
  // A byte of the first recovery slice's data.
  std::string volume = ReadAll(Path("f.bin.vol00+01.par2"));
  volume[64 + 4 + 6000] = static_cast<char>(volume[64 + 4 + 6000] ^ 0x40);
  WriteAll(Path("f.bin.vol00+01.par2"), volume);
  Spoil(Path("f.bin._2"), Damage::Missing);
  Merge(Path("f.bin._1"), Path("out"));
  EXPECT_EQ(ReadAll(Path("out")), bytes);
  // With two parts lost, both recovery parts are needed: refused, nothing written.
  Spoil(Path("f.bin._4"), Damage::Missing);
  EXPECT_THROW(Merge(Path("f.bin._1"), Path("out2")), Failure);
  EXPECT_FALSE(Exists(Path("out2")));
}

}  // namespace
}  // namespace quarvel
