// SPDX-License-Identifier: MIT
// What the program needs a display for: the window and the desktop's boxes and dialogs. It
// lives in a module of its own that is loaded only when one of them is shown, so a split
// or merge run from a script or a file manager never loads the toolkit.
#pragma once

#include <functional>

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
  // Shows the window over the started model and runs until it is closed. `requests` is
  // the socket on which later starts wait (-1: none), served by `serve`.
  virtual void RunWindow(FormModel& model, int requests, std::function<void()> serve) = 0;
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
