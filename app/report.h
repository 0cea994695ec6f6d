// SPDX-License-Identifier: MIT
// What a terminal shows of a split or merge from the command line: with -v, a line on
// standard output for each file written, as split --verbose writes them; on a terminal
// (unless -q), one progress line on standard error, redrawn at most ten times a second and
// ended by one with the total and the time taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "form/formmodel.h"

namespace quarvel {

class TerminalReport : public OperationReport {
 public:
  TerminalReport(bool verbose, bool progress, std::FILE* out = stdout, std::FILE* err = stderr)
      : verbose_(verbose), progress_(progress), out_(out), err_(err) {}
  void Starts(const std::string& file) override;
  void Created(const std::string& file) override;
  void BytesDone(int64_t done, int64_t total) override;
  void Ends(bool done) override;
  // The error met writing to standard output (-v), 0 when none.
  int OutputError() const { return outputError_; }

 private:
  using Clock = std::chrono::steady_clock;
  void Draw();
  void ClearLine();

  bool verbose_, progress_;
  std::FILE* out_;
  std::FILE* err_;
  std::string name_;
  Clock::time_point started_{}, drawn_{};
  int64_t done_ = 0, total_ = 0;
  bool moved_ = false;  // bytes were reported for this file
  bool onScreen_ = false;
  int outputError_ = 0;
};

// How much of `total` is `done`, in percent (0 to 100), and the seconds left at the rate
// `done` took `elapsed` seconds (-1 where nothing is done yet), for any two counts: a
// running copy's answer carries whatever it says, and a sparse file may be exabytes.
int PercentDone(int64_t done, int64_t total);
int64_t SecondsLeft(double elapsed, int64_t done, int64_t total);

// A byte count as people read it: "512 B", "4.0 KiB", "1.5 GiB".
std::string HumanBytes(int64_t bytes);

// The text cut to `columns` characters, never inside one: a translation or a name may hold
// characters of several bytes.
std::string CutToColumns(const std::string& text, size_t columns);

}  // namespace quarvel
