// SPDX-License-Identifier: MIT
// The floor under the start of any C++ program here that speaks the user's language: it
// loads the shared C++ runtime (the one the window module's Qt needs too), takes its locale
// from the environment as GNU split does, and does nothing else.
#include <clocale>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  try {
    if (argc > 1) throw std::runtime_error(std::string(argv[1]));
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}
