// SPDX-License-Identifier: MIT
// Drives the program's real windows on the test display with xdotool, as a person would.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::testing {

// Finds windows and sends keys by running xdotool through Sh, with TestDisplay naming the display.
// QuarvelWindows parses the printed text into WindowInfo records, WaitForWindow polls that list
// until a predicate such as IsMainWindow accepts one, and PressKeys uses the id found. An unset
// variable reads as an empty display, on which QUARVEL_NEEDS_DISPLAY skips the test, so the macro
// has to come before the other helpers.
inline std::string TestDisplay() {
  const char* display = std::getenv("QUARVEL_TEST_DISPLAY");
  return display ? display : "";
}

// Runs a shell command against the test display and gives what it printed.
inline std::string Sh(const std::string& command) {
  // The assignment prefix covers one simple command and leaves the test's own DISPLAY alone.
  const std::string full = "DISPLAY='" + TestDisplay() + "' " + command + " 2>/dev/null";
  std::string out;
  // A pipe that cannot be opened gives an empty string, the same as a command that prints nothing.
  if (FILE* pipe = ::popen(full.c_str(), "r")) {
    char buffer[512];
    while (size_t n = ::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

struct WindowInfo {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The visible windows titled "Quarvel" that belong to the process.
inline std::vector<WindowInfo> QuarvelWindows(int pid) {
  std::vector<WindowInfo> windows;
  // --all demands both the pid and the title; the anchors keep out longer titles that merely
  // contain the word.
  std::istringstream ids(Sh("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                            " --name '^Quarvel$'"));
  for (std::string id; ids >> id;) {
    WindowInfo info{id};
    // A line such as "WIDTH=300" splits into key "WIDTH" and value 300. A window that closed since
    // the search prints no geometry and keeps size zero.
    std::istringstream shell(Sh("xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(shell, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") info.x = value;
      if (key == "Y") info.y = value;
      if (key == "WIDTH") info.width = value;
      if (key == "HEIGHT") info.height = value;
    }
    windows.push_back(info);
  }
  return windows;
}

// Waits until the process shows a window that `wanted` accepts.
template <class Pred>
std::optional<WindowInfo> WaitForWindow(int pid, Pred wanted,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The deadline is tested only between searches, so a limit of zero returns nullopt without
  // looking.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& w : QuarvelWindows(pid)) {
      if (wanted(w)) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// The title is the same for all windows listed, so the exact size is what tells this one apart.
inline bool IsMainWindow(const WindowInfo& w) { return w.width == 300 && w.height == 200; }

inline void PressKeys(const WindowInfo& w, const std::string& keys) {
  // --sync waits for the window to become active, because the keys go to whichever window has the
  // focus. Several keys may be given, separated by spaces.
  Sh("xdotool windowactivate --sync " + w.id + " key --clearmodifiers " + keys);
}

// A macro, because GTEST_SKIP returns from the function it stands in: that must be the test body
// itself.
#define QUARVEL_NEEDS_DISPLAY()                                                \
  if (quarvel::testing::TestDisplay().empty()) {                               \
    GTEST_SKIP() << "needs QUARVEL_TEST_DISPLAY: run through scripts/test.sh"; \
  }

}  // namespace quarvel::testing
