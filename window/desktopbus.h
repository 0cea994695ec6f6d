// SPDX-License-Identifier: MIT
// The desktop's message buses (D-Bus): the session bus, and the accessibility bus that the
// environment, the session bus or the display names. Qt connects to them with no time limit
// (its accessibility bridge, as soon as a window is named), so a bus that takes the
// connection and never answers would hold the job for ever. They are tried first, for a
// bounded time, and one that does not answer in time is kept from Qt for the whole process:
// without the session bus there is no accessibility and no notification, without the
// accessibility bus no accessibility, and the job goes on either way.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarvel {

// Made before the QApplication, told once it exists: the buses are tried around it.
class DesktopBuses {
 public:
  // Tries the session bus before the QApplication is made, since a platform theme may
  // connect to it while it is.
  DesktopBuses();
  ~DesktopBuses();
  DesktopBuses(const DesktopBuses&) = delete;
  DesktopBuses& operator=(const DesktopBuses&) = delete;

  // Before any window: tries, on a display, the accessibility bus Qt would use, has Qt read
  // what it is to see, and puts the environment back for the programs this one starts.
  void ApplicationCreated(bool display);

 private:
  // A variable that names a bus Qt is not to see, and what it held before, while it is
  // hidden.
  struct Hidden {
    explicit Hidden(const char* variable) : name(variable) {}
    const char* name;
    bool hidden = false;
    std::optional<std::string> found;
    void Hide();
    void Restore();
  };

  bool sessionAnswers_ = false;
  // The accessibility buses the bridge would connect to, as far as they are known.
  std::vector<std::string> accessibilityBuses_;
  Hidden session_{"DBUS_SESSION_BUS_ADDRESS"};
  Hidden accessibility_{"AT_SPI_BUS_ADDRESS"};
};

}  // namespace quarvel
