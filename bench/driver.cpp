// SPDX-License-Identifier: MIT
// Splits or merges from the command line through the engine alone, so the copy speed can
// be measured without a window:
//   quarvel_bench split FILE PARTS     writes FILE._1 .. FILE._PARTS
//   quarvel_bench merge FIRST OUTPUT
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/splitmerge.h"

namespace {

class QuietHost : public quarvel::SplitMergeHost {
 public:
  void SetProgressPosition(int) override {}
  void ProcessPendingEvents() override {}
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
      QuietHost host;
      quarvel::SplitOptions options;
      options.parts = parts;
      quarvel::SplitFile(host, argv[2], quarvel::SplitSizeFor(size, parts), std::move(options));
    } else {
      QuietHost host;
      quarvel::MergeFiles(host, argv[2], argv[3]);
    }
  } catch (const quarvel::Failure& f) {
    std::fprintf(stderr, "%s\n", f.what());
    return 1;
  }
  return 0;
}
