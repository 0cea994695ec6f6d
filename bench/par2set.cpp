// SPDX-License-Identifier: MIT
// Writes a PAR 2.0 recovery set over files through the engine alone, for bench/par2.py:
//   quarvel_par2set STEM RECOVERY FILE...
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/par2create.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s STEM RECOVERY FILE...\n", argv[0]);
    return 2;
  }
  try {
    const std::vector<std::string> files(argv + 3, argv + argc);
    quarvel::par2::WriteRecoverySet(files, argv[1], quarvel::ParseInt32(argv[2]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
