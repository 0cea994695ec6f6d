// SPDX-License-Identifier: MIT
// What the program needs a display for: the window and the desktop's boxes and dialogs. It
// lives in a module of its own that is loaded only when one of them is shown, so a split
// or merge run from a script or a file manager never loads the toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "form/desktop.h"
#include "form/formmodel.h"

namespace quarvel {

class Gui {
 public:
  virtual ~Gui() = default;
  // False when no display could be reached and the toolkit fell back to one without.
  virtual bool HasDisplay() const = 0;
  // The real boxes and dialogs.
  virtual Desktop& desktop() = 0;
  // Shows the window over the started model and runs until it is closed. Later starts'
  // requests are served by `serve`, which says what to wait for before it is called again.
  virtual void RunWindow(FormModel& model, std::function<SocketWatch()> serve) = 0;
  // The small window of a job run without the main window: shown by the first call, kept
  // up to date (and repainted) by each; true once the user asked to stop the job.
  virtual bool ShowProgress(const std::string& file, int percent, int64_t secondsLeft) = 0;
  virtual void HideProgress() = 0;
  // A notification through the desktop's notification service: what was done, and what
  // it came to.
  virtual void Notify(const std::string& summary, const std::string& body) = 0;
};

// The module's two exported symbols, extern "C": QuarvelWindowIdentity gives the
// QUARVEL_WINDOW_IDENTITY of the build it comes from, which the program checks before it
// calls QuarvelCreateGui, which sets up the toolkit for the display named by the environment.
using WindowIdentityFunction = const char* (*)();
using CreateGuiFunction = Gui* (*)();
constexpr char kGuiModuleName[] = "quarvel-window.so";
constexpr char kGuiIdentityName[] = "QuarvelWindowIdentity";
constexpr char kGuiEntryName[] = "QuarvelCreateGui";

}  // namespace quarvel
