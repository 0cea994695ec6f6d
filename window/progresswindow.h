// SPDX-License-Identifier: MIT
// The small window of a job that runs without the main window ("Open with", a double-click
// on a first part): which file, how far, how long still, and a way to stop it.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

class QLabel;
class QProgressBar;

namespace quarvel {

class ProgressWindow : public QWidget {
  Q_OBJECT
 public:
  ProgressWindow();
  // Shows the window (the first time) with the file's name, the percentage done and the
  // seconds still to go (negative: not known yet).
  void Update(const std::string& file, int percent, int64_t secondsLeft);
  // Cancel was pressed, or the window closed.
  bool Cancelled() const { return cancelled_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QLabel* file_;
  QProgressBar* bar_;
  QLabel* left_;
  bool cancelled_ = false;
};

// "About 12 s left", "About 3 min left"; empty when not known.
std::string TimeLeftText(int64_t seconds);

}  // namespace quarvel
