// SPDX-License-Identifier: MIT
// Splits or merges from the command line through the engine alone, so the copy speed can
// be measured without a window:
//   quarvel_bench split FILE PARTS     writes FILE._1 .. FILE._PARTS
//   quarvel_bench merge FIRST OUTPUT
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/naming.h"
#include "engine/splitmerge.h"

namespace {

class QuietHost : public quarvel::SplitMergeHost {
 public:
  explicit QuietHost(int32_t parts) : parts_(parts) {}
  int32_t NumberOfParts() override { return parts_; }
  int ProgressPosition() override { return position_; }
  void SetProgressPosition(int p) override { position_ = p < 0 ? 0 : p > 100 ? 100 : p; }
  void ProcessPendingEvents() override {}

 private:
  int32_t parts_;
  int position_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s split FILE PARTS | merge FIRST OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    if (std::strcmp(argv[1], "split") == 0) {
      const int32_t parts = quarvel::ParseInt32(argv[3]);
      const int64_t size = quarvel::ReadFileSize(argv[2]);
      QuietHost host(parts);
      // Read back as the window reads its split-size field, with the same 32-bit limit.
      quarvel::SplitFile(
          host, argv[2],
          quarvel::ParseInt32(quarvel::FormatInt64(quarvel::SplitSizeFor(size, parts))));
    } else {
      QuietHost host(1);
      quarvel::MergeFiles(host, argv[2], argv[3]);
    }
  } catch (const quarvel::Failure& f) {
    std::fprintf(stderr, "%s\n", f.what());
    return 1;
  }
  return 0;
}
