// SPDX-License-Identifier: MIT
// Everything the window needs of the desktop beyond its own controls: message boxes, the
// open-file dialog, the shell's "open" for an address, and ending the process. The window
// reaches them only through this interface, so tests can script the answers.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quarvel {

struct OpenFileRequest {
  std::string title;
  std::string filterName;
  std::string filterPattern;
  std::string initialDirectory;  // empty: the desktop's choice
  std::string fileName;          // shown preselected
  bool folder = false;           // a folder is chosen, not a file
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Information icon, one OK, captioned "Quarvel"; returns once it is closed.
  virtual void ShowMessage(const std::string& text) = 0;
  // Error icon, OK and Cancel, showing ErrorBoxText(message); true for OK.
  virtual bool ShowError(const std::string& message) = 0;
  // The same, returning at once: the box stays until it is closed, and nothing waits for it
  // (what a request handed over by another start tells, while later ones go on).
  virtual void ShowNotice(const std::string& text) = 0;
  // Question icon, Yes and No (the default), captioned "Quarvel"; true for Yes. Where
  // `stillWanted` is given and turns false while the question is open (the start that asked
  // was interrupted), the question closes as if answered No.
  virtual bool AskQuestion(const std::string& question,
                           const std::function<bool()>& stillWanted = {}) = 0;
  // The full path confirmed by the user, or nothing when cancelled.
  virtual std::optional<std::string> OpenFile(const OpenFileRequest& request) = 0;
  // Asks the desktop to open the address; whether it did is not reported.
  virtual void OpenUrl(const std::string& url) = 0;
  // Ends the process at once with the status, saving nothing (what was printed is
  // flushed). Only a test's desktop returns.
  virtual void EndProcess(int status);
};

// The text of the error box: the message with a final "." unless it has one, then the two
// instructions, separated by carriage returns.
std::string ErrorBoxText(const std::string& message);
// The message ending in ".", as a line of its own shows it.
std::string WithFinalDot(const std::string& message);

// For a platform on which nobody can see a window: every box becomes one line on standard
// error, answered OK, so the program can run from a script.
class HeadlessDesktop : public Desktop {
 public:
  void ShowMessage(const std::string& text) override;
  void ShowNotice(const std::string& text) override { ShowMessage(text); }
  bool ShowError(const std::string& message) override;
  // y or N on the terminal when standard input is one; otherwise nobody can answer, which
  // is no "No": it fails, so that the work left undone is not reported as done.
  bool AskQuestion(const std::string& question,
                   const std::function<bool()>& stillWanted = {}) override;
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override;
  void OpenUrl(const std::string& url) override;
};

}  // namespace quarvel
