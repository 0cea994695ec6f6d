// SPDX-License-Identifier: MIT
// PAR 2.0 recovery sets: the field arithmetic, and sets that par2cmdline checks and repairs.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/gf16.h"
#include "engine/openfile.h"
#include "engine/par2create.h"
#include "engine/par2packets.h"
#include "engine/par2read.h"
#include "engine/par2repair.h"
#include "engine/runcheck.h"
#include "engine/splitmerge.h"
#include "tests/testfiles.h"

namespace quarvel {
namespace {

using testing::RandomBytes;
using testing::ReadAll;
using testing::WriteAll;

TEST(Gf16Test, TheFieldIsPar2s) {
  // x^15 * x = x^16, which the polynomial 0x1100B reduces to x^12 + x^3 + x + 1.
  EXPECT_EQ(gf16::Multiply(0x8000, 2), 0x100B);
  // 2 generates the whole group: no smaller power comes back to 1.
  int ones = 0;
  for (uint32_t k = 1; k <= gf16::kOrder; ++k) ones += gf16::Exp(k) == 1 ? 1 : 0;
  EXPECT_EQ(ones, 1);
  for (gf16::Element a : {1, 2, 3, 0x100B, 0x8000, 0xFFFF, 12345}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(gf16::Multiply(a, gf16::Inverse(a)), 1);
    EXPECT_EQ(gf16::Power(a, 3), gf16::Multiply(a, gf16::Multiply(a, a)));
    EXPECT_EQ(gf16::Power(a, gf16::kOrder), 1);
    EXPECT_EQ(gf16::Multiply(a, 0x1234 ^ 0x0F0F),
              gf16::Multiply(a, 0x1234) ^ gf16::Multiply(a, 0x0F0F));
  }
  // The first slice constants: 2 to the powers 1, 2, 4, 7, 8 (those prime to 65535).
  const std::vector<uint32_t> logs = {1, 2, 4, 7, 8, 11, 13, 14, 16, 19};
  for (size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(par2::InputSliceConstant(i), gf16::Exp(logs[i])) << i;
  }
  EXPECT_EQ(par2::InputSliceConstant(par2::kMostInputSlices - 1), gf16::Exp(65534));
}

// Every kernel the processor runs gives what the plain one gives, at any alignment and for
// lengths that end inside a vector.
TEST(Gf16Test, EveryKernelAgreesWithThePlainOne) {
  std::mt19937 gen(3);
  for (const std::string& kernel : gf16::AvailableKernels()) {
    for (gf16::Element factor : {0, 1, 2, 3, 0x100B, 0x8000, 0xFFFF, 0xA5C3}) {
      for (size_t bytes : {0, 2, 30, 32, 62, 64, 66, 126, 1000, 4098}) {
        for (size_t offset : {0, 1, 7}) {
          SCOPED_TRACE(kernel + " " + std::to_string(factor) + " " + std::to_string(bytes) +
                       " at " + std::to_string(offset));
          const std::string source = RandomBytes(bytes + offset, gen());
          const std::string target = RandomBytes(bytes + offset, gen());
          std::string fast = target, plain = target;
          const auto* src = reinterpret_cast<const uint8_t*>(source.data()) + offset;
          gf16::MultiplyAddWith(kernel, reinterpret_cast<uint8_t*>(fast.data()) + offset, src,
                                bytes, factor);
          gf16::MultiplyAddPlain(reinterpret_cast<uint8_t*>(plain.data()) + offset, src, bytes,
                                 factor);
          ASSERT_EQ(fast, plain);
        }
      }
    }
  }
}

TEST(Par2NamesTest, VolumesGrowByPowersOfTwo) {
  EXPECT_EQ(par2::RecoverySetNames("d/m", 1),
            (std::vector<std::string>{"d/m.par2", "d/m.vol00+01.par2"}));
  EXPECT_EQ(par2::RecoverySetNames("m", 10),
            (std::vector<std::string>{"m.par2", "m.vol00+01.par2", "m.vol01+02.par2",
                                      "m.vol03+04.par2", "m.vol07+03.par2"}));
  EXPECT_EQ(par2::RecoverySetNames("m", 300).back(), "m.vol255+045.par2");
}

class Par2SetTest : public testing::TempDirTest {
 protected:
  // par2cmdline run in the test's folder, quietly; its exit status.
  int Par2(const std::string& arguments) const {
    const int status =
        std::system(("cd '" + dir_ + "' && par2 " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// The set is the reference client's to check and repair: any N files lost or spoilt come
// back byte for byte, from the whole set or from one volume alone.
TEST_F(Par2SetTest, Par2ChecksAndRepairsTheSet) {
  struct Row {
    std::string name;
    std::vector<size_t> sizes;
    int recovery;
    size_t memory;                  // a small one cuts the slices into several stripes
    std::vector<int> lost, spoilt;  // files, from 0
    std::string repairFrom;         // the set's file given to par2
  };
  const std::vector<Row> rows = {
      {"two of five lost", {1000, 1000, 1000, 1000, 333}, 2, 64 << 20, {1, 4}, {}, "m.par2"},
      {"one lost, one spoilt, odd sizes", {1001, 1001, 1001, 7}, 2, 64 << 20, {3}, {0}, "m.par2"},
      {"stripes of 64 KiB", {200000, 200000, 199999}, 3, 64 << 10, {0, 1, 2}, {}, "m.par2"},
      {"only the volume of two slices",
       {5000, 5000, 5000, 10},
       3,
       64 << 20,
       {0, 2},
       {},
       "m.vol01+02.par2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> files, contents;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      files.push_back(Path("m._" + std::to_string(i + 1)));
      contents.push_back(RandomBytes(row.sizes[i], static_cast<unsigned>(i + 11)));
      WriteAll(files.back(), contents.back());
    }
    par2::SetOptions options;
    options.memory = row.memory;
    const std::vector<std::string> written =
        par2::WriteRecoverySet(files, Path("m"), row.recovery, options);
    ASSERT_EQ(written, par2::RecoverySetNames(Path("m"), row.recovery));
    EXPECT_EQ(Par2("verify -q m.par2"), 0);
    for (int i : row.lost) ASSERT_EQ(::unlink(files[static_cast<size_t>(i)].c_str()), 0);
    for (int i : row.spoilt) {
      std::string spoilt = contents[static_cast<size_t>(i)];
      spoilt[spoilt.size() / 2] ^= 0x40;
      WriteAll(files[static_cast<size_t>(i)], spoilt);
    }
    EXPECT_NE(Par2("verify -q m.par2"), 0);
    if (row.repairFrom != "m.par2") {
      for (const std::string& name : written) {
        if (name != Path(row.repairFrom)) {
          ASSERT_EQ(::unlink(name.c_str()), 0);
        }
      }
    }
    EXPECT_EQ(Par2("repair -q " + row.repairFrom), 0);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(ReadAll(files[i]), contents[i]) << i;
    }
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
}

// The set files beside the run, as a merge looks for them.
std::vector<std::string> SetFiles(const std::string& folder) {
  std::vector<std::string> paths;
  glob_t found{};
  if (::glob((folder + "/*.par2").c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return paths;
}

// Sets made by par2 (slices of its own size, several to a file) and by Quarvel are read, the
// files checked slice by slice, and what is lost rebuilt byte for byte in one pass; beyond
// what the set can repair, or from a damaged volume, nothing passes for a file.
TEST_F(Par2SetTest, SetsOfEitherToolAreReadCheckedAndRebuilt) {
  enum class Damage { Missing, Spoilt, Cut, Longer };
  struct Row {
    std::string name;
    std::string make;  // "ours", or par2's options
    std::vector<size_t> sizes;
    int recovery;
    std::vector<std::pair<size_t, Damage>> damage;
    bool volumeSpoilt;  // a byte of the first recovery slice's data changed
    bool rebuilt;
  };
  const std::vector<Row> rows = {
      {"ours, two lost",
       "ours",
       {3000, 3000, 3000, 1001},
       2,
       {{0, Damage::Missing}, {3, Damage::Missing}},
       false,
       true},
      {"par2's slices, one file lost, one spoilt",
       "-s4096",
       {10000, 10000, 10000, 5000},
       6,
       {{1, Damage::Missing}, {2, Damage::Spoilt}},
       false,
       true},
      {"par2's slices, cut short and too long",
       "-s1024",
       {5000, 5000, 3000},
       5,
       {{0, Damage::Cut}, {2, Damage::Longer}},
       false,
       true},
      {"more lost than the set repairs",
       "ours",
       {2000, 2000, 2000},
       1,
       {{0, Damage::Missing}, {1, Damage::Missing}},
       false,
       false},
      {"a damaged volume passed over for another",
       "ours",
       {2000, 2000, 2000},
       2,
       {{1, Damage::Missing}},
       true,
       true},
      {"a damaged volume and no other",
       "ours",
       {2000, 2000, 2000},
       1,
       {{1, Damage::Missing}},
       true,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> files, contents;
    std::string names;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      files.push_back(Path("r._" + std::to_string(i + 1)));
      contents.push_back(RandomBytes(row.sizes[i], static_cast<unsigned>(i + 21)));
      WriteAll(files.back(), contents.back());
      names += " r._" + std::to_string(i + 1);
    }
    if (row.make == "ours") {
      par2::WriteRecoverySet(files, Path("r"), row.recovery);
    } else {
      ASSERT_EQ(
          Par2("create -q " + row.make + " -c" + std::to_string(row.recovery) + " r.par2" + names),
          0);
    }
    if (row.volumeSpoilt) {
      const std::vector<par2::RecoverySet> sets = par2::ReadRecoverySets(SetFiles(dir_));
      ASSERT_EQ(sets.size(), 1u);
      const par2::RecoverySliceData& first = sets[0].recovery.begin()->second;
      const int fd = ::open(first.path.c_str(), O_RDWR | O_CLOEXEC);
      char byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, first.offset + 5), 1);
      byte ^= 1;
      ASSERT_EQ(::pwrite(fd, &byte, 1, first.offset + 5), 1);
      ::close(fd);
    }
    for (const auto& [file, damage] : row.damage) {
      std::string bytes = contents[file];
      if (damage == Damage::Missing) {
        ASSERT_EQ(::unlink(files[file].c_str()), 0);
        continue;
      }
      if (damage == Damage::Spoilt) bytes[bytes.size() / 3] ^= 0x10;
      if (damage == Damage::Cut) bytes.resize(bytes.size() - 1500);
      if (damage == Damage::Longer) bytes += "tail";
      WriteAll(files[file], bytes);
    }
    const std::vector<par2::RecoverySet> sets = par2::ReadRecoverySets(SetFiles(dir_));
    ASSERT_EQ(sets.size(), 1u);
    const par2::RecoverySet& set = sets[0];
    ASSERT_TRUE(set.Complete());
    const par2::SetCheck check = par2::CheckFiles(set, dir_, ::geteuid());
    ASSERT_EQ(check.files.size(), files.size());
    std::vector<par2::RebuildTarget> targets;
    std::vector<std::unique_ptr<OpenFile>> outputs;
    for (size_t i = 0; i < check.files.size(); ++i) {
      const std::string name = check.files[i].description->name;
      const size_t n = static_cast<size_t>(std::stoi(name.substr(name.rfind('_') + 1))) - 1;
      const bool damaged = std::any_of(row.damage.begin(), row.damage.end(),
                                       [&](const auto& d) { return d.first == n; });
      EXPECT_EQ(check.files[i].Whole(), !damaged) << name;
      if (!damaged) continue;
      outputs.push_back(std::make_unique<OpenFile>(OpenForCreating(Path("out-" + name))));
      // Written at an offset, as into a joined file.
      targets.push_back({i, outputs.back().get(), 100});
    }
    EXPECT_EQ(par2::RebuildFiles(check, targets), row.rebuilt);
    if (row.rebuilt) {
      for (const par2::RebuildTarget& target : targets) {
        const std::string name = check.files[target.file].description->name;
        const size_t n = static_cast<size_t>(std::stoi(name.substr(name.rfind('_') + 1))) - 1;
        EXPECT_EQ(ReadAll(Path("out-" + name)).substr(100), contents[n]) << name;
      }
    }
    outputs.clear();
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
}

class QuietHost : public SplitMergeHost {
 public:
  bool stop = false;
  std::function<void()> onEvents;  // at each of the operation's event points
  bool StopRequested() override { return stop; }
  void SetProgressPosition(int) override {}
  void ProcessPendingEvents() override {
    if (onEvents) onEvents();
  }
};

// A run protected by par2's own set, in either naming: the merge, the check and the repair
// find what is lost or changed and give the file back; a set of other bytes under the run's
// name is passed over, and two that disagree are refused.
TEST_F(Par2SetTest, TheMergeCheckAndRepairUseAPar2SetBesideTheRun) {
  struct Row {
    std::string name;
    bool numbered;          // NAME.001 ... instead of NAME._1 ...
    std::vector<int> lost;  // parts, from 1
    std::vector<int> spoilt;
    bool whole;  // what --check says before any repair
  };
  const std::vector<Row> rows = {
      {"a whole run", false, {}, {}, true},
      {"two parts lost", false, {2, 5}, {}, false},
      {"one lost, one changed, numbered", true, {1}, {4}, false},
  };
  const std::string data = RandomBytes(50000, 5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = Path("d.bin");
    WriteAll(source, data);
    QuietHost host;
    SplitOptions options;
    options.parts = 5;
    options.numbered = row.numbered;
    options.checksum = ChecksumFile::None;
    SplitFile(host, source, 10000, options);
    ASSERT_EQ(::unlink(source.c_str()), 0);
    const auto part = [&](int k) {
      return row.numbered ? Path("d.bin.00" + std::to_string(k))
                          : Path("d.bin._" + std::to_string(k));
    };
    ASSERT_EQ(Par2(std::string("create -q -s10000 -c2 d.bin.par2 ") +
                   (row.numbered ? "d.bin.00?" : "d.bin._?")),
              0);
    for (int k : row.lost) ASSERT_EQ(::unlink(part(k).c_str()), 0);
    for (int k : row.spoilt)
      WriteAll(part(k), "x" + data.substr(static_cast<size_t>(k - 1) * 10000 + 1, 9999));
    std::vector<std::string> told;
    const auto tell = [&](const std::string& line) { told.push_back(line); };
    EXPECT_EQ(CheckRun(host, part(1), tell), row.whole);
    MergeOptions merge;
    merge.told = tell;
    MergeFiles(host, part(1), source, merge);
    EXPECT_EQ(ReadAll(source), data);
    // Asked to stop, the repair stops in its check of the parts and leaves them as they are.
    QuietHost stopping;
    stopping.stop = true;
    EXPECT_EQ(
        testing::FailureText([&] { RepairRun(stopping, part(1), tell); }),
        "Stopped: the run of \"" + part(1) + "\" was not repaired, and its parts are as they were");
    for (int k : row.lost) EXPECT_FALSE(std::filesystem::exists(part(k)));
    RepairRun(host, part(1), tell);
    for (int k = 1; k <= 5; ++k) {
      EXPECT_EQ(ReadAll(part(k)), data.substr(static_cast<size_t>(k - 1) * 10000, 10000)) << k;
    }
    EXPECT_TRUE(CheckRun(host, part(1), tell));
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }

  // A set made over other bytes of the same names: no part holds by it, so it is another
  // run's, told and passed over, and the whole run is joined.
  QuietHost host;
  const std::string source = Path("e.bin");
  WriteAll(source, RandomBytes(30000, 8));
  SplitOptions options;
  options.parts = 3;
  options.checksum = ChecksumFile::None;
  SplitFile(host, source, 10000, options);
  ASSERT_EQ(Par2("create -q -s10000 -c1 e.bin.par2 e.bin._1 e.bin._2 e.bin._3"), 0);
  const std::string earlier = RandomBytes(30000, 9);
  for (int k = 1; k <= 3; ++k) {
    WriteAll(Path("e.bin._" + std::to_string(k)),
             earlier.substr(static_cast<size_t>(k - 1) * 10000, 10000));
  }
  std::vector<std::string> told;
  MergeOptions merge;
  merge.told = [&](const std::string& line) { told.push_back(line); };
  MergeFiles(host, Path("e.bin._1"), Path("e.joined"), merge);
  EXPECT_EQ(ReadAll(Path("e.joined")), earlier);
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told.front().find("e.bin.par2"), std::string::npos) << told.front();
  EXPECT_NE(told.front().find("passed over"), std::string::npos) << told.front();

  // Two sets of the run that would rebuild a lost part differently: neither is chosen.
  ASSERT_EQ(Par2("create -q -s10000 -c1 e.bin.second.par2 e.bin._1 e.bin._2 e.bin._3"), 0);
  WriteAll(Path("e.bin._2"), earlier.substr(0, 10000));
  ASSERT_EQ(Par2("create -q -s10000 -c1 e.bin.third.par2 e.bin._1 e.bin._2 e.bin._3"), 0);
  ASSERT_EQ(::unlink(Path("e.bin._2").c_str()), 0);
  const std::string failure =
      testing::FailureText([&] { MergeFiles(host, Path("e.bin._1"), Path("e.other")); });
  EXPECT_NE(failure.find("describe its parts differently"), std::string::npos) << failure;
  EXPECT_FALSE(std::filesystem::exists(Path("e.other")));
}

// A set over an earlier run of the file would be used by a merge of the new one: Quarvel's
// own goes with the earlier run, another program's stays and the split refuses, naming it.
TEST_F(Par2SetTest, ASplitTakesItsOwnEarlierSetAndRefusesAnother) {
  QuietHost host;
  const std::string source = Path("f.bin");
  SplitOptions options;
  options.parts = 3;
  WriteAll(source, RandomBytes(3000, 1));
  SplitFile(host, source, 1000, options);
  par2::WriteRecoverySet({Path("f.bin._1"), Path("f.bin._2"), Path("f.bin._3")}, source, 2);
  WriteAll(source, RandomBytes(3000, 2));
  SplitFile(host, source, 1000, options);
  for (const std::string& name : par2::RecoverySetNames(source, 2)) {
    EXPECT_FALSE(std::filesystem::exists(name)) << name;
  }

  ASSERT_EQ(Par2("create -q -s1000 -c1 f.bin.par2 f.bin._1 f.bin._2 f.bin._3"), 0);
  const std::string before = ReadAll(Path("f.bin._1"));
  WriteAll(source, RandomBytes(3000, 3));
  const std::string failure = testing::FailureText([&] { SplitFile(host, source, 1000, options); });
  EXPECT_NE(failure.find("\"" + Path("f.bin.par2") + "\""), std::string::npos) << failure;
  EXPECT_EQ(ReadAll(Path("f.bin._1")), before);
  EXPECT_EQ(Par2("verify -q f.bin.par2"), 0);
}

// Root's repair of another user's run: the parts it rebuilds are the run owner's, and so
// is the group; the sets and parts of another user than the first part's are not used.
TEST_F(Par2SetTest, RootsRepairGivesRebuiltPartsToTheRunsOwner) {
  if (::geteuid() != 0) return;  // another user's run needs root to make
  QuietHost host;
  const std::string source = Path("u.bin");
  const std::string bytes = RandomBytes(3000, 4);
  WriteAll(source, bytes);
  SplitOptions options;
  options.parts = 3;
  options.checksum = ChecksumFile::None;
  SplitFile(host, source, 1000, options);
  ASSERT_EQ(Par2("create -q -s1000 -c2 u.bin.par2 u.bin._1 u.bin._2 u.bin._3"), 0);
  for (const std::string& name : SetFiles(dir_)) ASSERT_EQ(::chown(name.c_str(), 54321, 54322), 0);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(::chown(Path("u.bin._" + std::to_string(k)).c_str(), 54321, 54322), 0);
  }
  ASSERT_EQ(::unlink(Path("u.bin._2").c_str()), 0);
  // A part of a third user's is damaged for the run's owner: rebuilt as theirs too.
  ASSERT_EQ(::chown(Path("u.bin._3").c_str(), 54323, 54323), 0);
  RepairRun(host, Path("u.bin._1"), {});
  struct stat st {};
  for (const char* name : {"u.bin._2", "u.bin._3"}) {
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 54321u) << name;
    EXPECT_EQ(st.st_gid, 54322u) << name;
  }
  EXPECT_EQ(ReadAll(Path("u.bin._2")), bytes.substr(1000, 1000));

  // A set of root's beside the user's run is passed over: nothing to repair with.
  for (const std::string& name : SetFiles(dir_)) ASSERT_EQ(::chown(name.c_str(), 0, 0), 0);
  ASSERT_EQ(::unlink(Path("u.bin._2").c_str()), 0);
  const std::string failure = testing::FailureText([&] { RepairRun(host, Path("u.bin._1"), {}); });
  EXPECT_NE(failure.find("there are no recovery parts beside it"), std::string::npos) << failure;
}

// A set is the run's where any slice of its parts holds by it, and then it is used even
// where every part is damaged a little; against the run's own checks it never wins, and
// nothing that checks the run is written over.
TEST_F(Par2SetTest, ASetServesItsRunAndNeverOverridesItsChecks) {
  QuietHost host;
  const auto split = [&](const std::string& name, const std::string& bytes, ChecksumFile sum) {
    WriteAll(Path(name), bytes);
    SplitOptions options;
    options.parts = 3;
    options.checksum = sum;
    SplitFile(host, Path(name), 40000, options);
    ASSERT_EQ(::unlink(Path(name).c_str()), 0);
  };
  const auto flip = [&](const std::string& name, size_t at) {
    std::string bytes = ReadAll(Path(name));
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    WriteAll(Path(name), bytes);
  };
  // Every part damaged in one of its slices: rebuilt, not passed over and joined as it is.
  const std::string a = RandomBytes(120000, 31);
  split("a", a, ChecksumFile::None);
  ASSERT_EQ(Par2("create -q -s4000 -c6 a.par2 a._1 a._2 a._3"), 0);
  for (int k = 1; k <= 3; ++k) flip("a._" + std::to_string(k), 1000 * static_cast<size_t>(k));
  MergeFiles(host, Path("a._1"), Path("a"));
  EXPECT_EQ(ReadAll(Path("a")), a);

  // Two sets whose third parts differ past their first 16 KiB, where the file ID looks: the
  // part lost, neither is chosen.
  std::string b = RandomBytes(120000, 32);
  split("b", b, ChecksumFile::None);
  ASSERT_EQ(Par2("create -q -s40000 -c1 b.par2 b._1 b._2 b._3"), 0);
  flip("b._3", 30000);
  ASSERT_EQ(Par2("create -q -s40000 -c1 b.other.par2 b._1 b._2 b._3"), 0);
  ASSERT_EQ(::unlink(Path("b._3").c_str()), 0);
  std::string failure = testing::FailureText([&] { MergeFiles(host, Path("b._1"), Path("b")); });
  EXPECT_NE(failure.find("describe its parts differently"), std::string::npos) << failure;

  // A set of an earlier version beside a run with a checksum file: the repair would write
  // the earlier bytes into a part the checksum file vouches for, and is refused.
  const std::string c = RandomBytes(120000, 33);
  split("c", c, ChecksumFile::None);
  ASSERT_EQ(Par2("create -q -s40000 -c1 c.par2 c._1 c._2 c._3"), 0);
  flip("c._2", 500);
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && cksfv -q c._1 c._2 c._3 > c.sfv").c_str()), 0);
  const std::string second = ReadAll(Path("c._2"));
  failure = testing::FailureText([&] { RepairRun(host, Path("c._1"), {}); });
  EXPECT_NE(failure.find("does not match its checksum"), std::string::npos) << failure;
  EXPECT_EQ(ReadAll(Path("c._2")), second);

  // Joined over its checksum file or a volume of its set: refused, both kept.
  for (const std::string& over : {std::string("c.sfv"), std::string("c.par2")}) {
    const std::string kept = ReadAll(Path(over));
    failure = testing::FailureText([&] { MergeFiles(host, Path("c._1"), Path(over)); });
    EXPECT_NE(failure.find("which the run is checked against"), std::string::npos) << failure;
    EXPECT_EQ(ReadAll(Path(over)), kept);
  }

  // A part written to while the merge runs, which the set checks beside the copy: the set
  // and the copy may each find it as it was or as it is, and the merge either refuses it or
  // rebuilds it, but never joins bytes that the set did not vouch for.
  const std::string d = RandomBytes(120000, 34);
  split("d", d, ChecksumFile::None);
  ASSERT_EQ(Par2("create -q -s40000 -c1 d.par2 d._1 d._2 d._3"), 0);
  for (int round = 0; round < 20; ++round) {
    ::usleep(20000);  // past the clock tick of the last write, where stamps are coarse
    QuietHost changing;
    changing.onEvents = [&] {
      // Held, this closure lives until it is done.
      if (const auto once = std::exchange(changing.onEvents, nullptr)) {
        flip("d._3", 100 + static_cast<size_t>(round));
      }
    };
    std::vector<std::string> told;
    bool joined = false;
    failure = testing::FailureText([&] {
      MergeFiles(changing, Path("d._1"), Path("d"),
                 {.told = [&](const std::string& text) { told.push_back(text); }});
      joined = true;
    });
    if (joined) {
      EXPECT_EQ(ReadAll(Path("d")), d);
      EXPECT_TRUE(told.size() == 1 && told[0].find("d._3\": changed") != std::string::npos)
          << (told.empty() ? "" : told[0]);
      ASSERT_EQ(::unlink(Path("d").c_str()), 0);
    } else {
      EXPECT_NE(failure.find("d._3\" changed during the merge"), std::string::npos) << failure;
      EXPECT_FALSE(std::filesystem::exists(Path("d")));
    }
  }
}

}  // namespace
}  // namespace quarvel
