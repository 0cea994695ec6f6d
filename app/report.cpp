// SPDX-License-Identifier: MIT
#include "app/report.h"

#include <sys/ioctl.h>

#include <cerrno>

#include "engine/naming.h"

namespace quarvel {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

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
  std::fprintf(out_, "creating file '%s'\n", TerminalSafe(file).c_str());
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
  const int percent = total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 100;
  std::string line = name_ + "  " + std::to_string(percent) + "%  " + HumanBytes(done_) + " of " +
                     HumanBytes(total_);
  if (rate > 0) {
    line += "  " + HumanBytes(static_cast<int64_t>(rate)) + "/s";
    if (done_ < total_) {
      line +=
          "  " + std::to_string(static_cast<int64_t>((total_ - done_) / rate + 0.5)) + " s left";
    }
  }
  // Never wider than the terminal: a line that wraps could not be drawn again in place.
  struct winsize size {};
  if (::ioctl(::fileno(err_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
      line.size() >= size.ws_col) {
    line.resize(size.ws_col - 1);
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
  std::fprintf(err_, "%s: %s in %.1f s\n", name_.c_str(), HumanBytes(total_).c_str(),
               Seconds(Clock::now() - started_));
  std::fflush(err_);
}

}  // namespace quarvel
