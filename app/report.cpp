// SPDX-License-Identifier: MIT
#include "app/report.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "engine/naming.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A rate or a time as a whole count, and the most that 63 bits hold where it is more (from
// counts of exabytes, or at a crawl), which no conversion could give.
int64_t Whole(double value) {
  constexpr double kMost = 9.2e18;
  return value < kMost ? static_cast<int64_t>(value) : static_cast<int64_t>(kMost);
}

}  // namespace

int PercentDone(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  const auto whole = static_cast<uint64_t>(total);
  const auto part = static_cast<uint64_t>(std::clamp<int64_t>(done, 0, total));
  // 100 * part / whole, taken bit by bit of the 100 with the remainder kept below `whole`:
  // a hundred times a count of 92 PB or more would not fit in 64 bits, and this is exact.
  uint64_t percent = 0, remainder = 0;
  const auto carry = [&] {
    if (remainder >= whole) {
      ++percent;
      remainder -= whole;
    }
  };
  for (int bit = 6; bit >= 0; --bit) {
    percent *= 2;
    remainder *= 2;
    carry();
    if ((100 >> bit) & 1) {
      remainder += part;
      carry();
    }
  }
  return static_cast<int>(percent);
}

int64_t SecondsLeft(double elapsed, int64_t done, int64_t total) {
  done = std::min(done, total);
  if (done <= 0 || elapsed <= 0) return -1;
  return Whole(elapsed * static_cast<double>(total - done) / static_cast<double>(done) + 0.5);
}

// The text cut to `columns` characters, never inside one: a translation or a name may hold
// characters of several bytes.
std::string CutToColumns(const std::string& text, size_t columns) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && characters++ == columns) return text.substr(0, i);
  }
  return text;
}

std::string HumanBytes(int64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

void TerminalReport::Starts(const std::string& file) {
  name_ = TerminalSafe(FileNameOf(file));
  started_ = Clock::now();
  drawn_ = {};
  done_ = total_ = 0;
  moved_ = false;
}

void TerminalReport::Created(const std::string& file) {
  if (!verbose_) return;
  ClearLine();
  const std::string line = Fill(Tr("creating file '{0}'"), {TerminalSafe(file)});
  std::fprintf(out_, "%s\n", line.c_str());
  if (std::fflush(out_) != 0 && outputError_ == 0) outputError_ = errno;
}

void TerminalReport::BytesDone(int64_t done, int64_t total) {
  done_ = done;
  total_ = total;
  moved_ = true;
  if (!progress_) return;
  const auto now = Clock::now();
  if (now - drawn_ < kRedraw) return;
  drawn_ = now;
  Draw();
}

void TerminalReport::Draw() {
  const double elapsed = Seconds(Clock::now() - started_);
  const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  // A stream's total is known only at its end: then the bytes so far stand alone.
  const bool known = total_ >= 0;
  const std::string percentage =
      known ? "  " + std::to_string(PercentDone(done_, total_)) + "%" : "  " + HumanBytes(done_);
  std::string figures =
      known ? percentage + "  " + Fill(Tr("{0} of {1}"), {HumanBytes(done_), HumanBytes(total_)})
            : percentage;
  if (rate > 0) {
    figures += "  " + HumanBytes(Whole(rate)) + "/s";
    if (known && done_ < total_) {
      const int64_t seconds = SecondsLeft(elapsed, done_, total_);
      figures += "  " + Fill(Tr("{0} s left"), {std::to_string(seconds)});
    }
  }
  std::string line = name_ + figures;
  // Never wider than the terminal: a line that wraps could not be drawn again in place. A
  // long name gives way before the percentage, which is what the line is for.
  struct winsize size {};
  if (::ioctl(::fileno(err_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
      line.size() >= size.ws_col) {
    const size_t width = size.ws_col - 1u;
    const size_t room = width > percentage.size() ? width - percentage.size() : 0;
    line = CutToColumns(CutToColumns(name_, room) + figures, width);
  }
  // Back to the start of the line, which the new text overwrites; the rest is cleared.
  std::fprintf(err_, "\r%s\033[K", line.c_str());
  std::fflush(err_);
  onScreen_ = true;
}

void TerminalReport::ClearLine() {
  if (!onScreen_) return;
  std::fprintf(err_, "\r\033[K");
  std::fflush(err_);
  onScreen_ = false;
}

void TerminalReport::Ends(bool done) {
  if (!progress_) return;
  ClearLine();
  if (!done || !moved_) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", Seconds(Clock::now() - started_));
  const std::string line =
      Fill(Tr("{0}: {1} in {2} s"), {name_, HumanBytes(std::max(total_, done_)), seconds});
  std::fprintf(err_, "%s\n", line.c_str());
  std::fflush(err_);
}

}  // namespace quarvel
