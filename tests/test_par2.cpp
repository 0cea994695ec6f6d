// SPDX-License-Identifier: MIT
// PAR 2.0 recovery sets: the field arithmetic, and sets that par2cmdline checks and repairs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/gf16.h"
#include "engine/par2create.h"
#include "engine/par2packets.h"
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
    const std::vector<std::string> written =
        par2::WriteRecoverySet(files, Path("m"), row.recovery, {.memory = row.memory});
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

}  // namespace
}  // namespace quarvel
