// Quarvel's entry: reads the command line before Qt can claim any of it, brings up the
// window (or runs the stored default operation on the file it was given) and tells how the
// process ended through its exit status.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <memory>
#include <string>

#include "desktop.h"
#include "settingsstore.h"
#include "singleinstance.h"
#include "unitprincipal.h"

namespace {

constexpr int kStartupFailureStatus = 217;

std::string RunningExecutable() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Only the first argument counts; an empty one is none; a relative path is taken from the
// current directory. The bytes are used as they are.
std::string FileArgument(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '\0') return {};
  std::string argument = argv[1];
  if (argument[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) argument = std::string(cwd) + "/" + argument;
  }
  return argument;
}

bool IsSet(const char* name) {
  const char* value = ::getenv(name);
  return value && *value;
}

bool HasDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM"); }

bool IsHeadlessPlatform(const std::string& name) {
  return name.starts_with("offscreen") || name.starts_with("minimal");
}

// A display can be named and still be out of reach (an ssh login whose forwarding ended,
// sudo, cron). Qt then tries the platforms of the list in turn, so the last one, which
// needs no display, is what a file operation falls back to instead of Qt ending the process.
void PlatformsWithFallback() {
  const char* chosen = ::getenv("QT_QPA_PLATFORM");
  std::string platforms = chosen && *chosen ? chosen
                          : IsSet("WAYLAND_DISPLAY") ? "wayland;xcb"
                                                     : "xcb";
  if (IsHeadlessPlatform(platforms)) return;
  ::setenv("QT_QPA_PLATFORM", (platforms + ";offscreen").c_str(), 1);
}

// A script reads our "quarvel: " lines; Qt's notes about the session, or about a display
// it could not reach, would only be noise.
void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
}

}  // namespace

int main(int argc, char** argv) {
  // A file that may not grow further should fail its write with a message, not end us.
  ::signal(SIGXFSZ, SIG_IGN);
  const std::string argument = FileArgument(argc, argv);
  if (!HasDisplay()) {
    if (argument.empty()) {
      std::fprintf(stderr,
                   "quarvel: needs a graphical desktop to show its window (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set); from a script, give it the file to split or merge\n");
      return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else {
    PlatformsWithFallback();
  }

  // Qt sees no argument of ours: a file named like one of its options stays a file.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  qInstallMessageHandler(QuietMessages);
  QApplication::setApplicationName(QStringLiteral("Quarvel"));
  QApplication app(qtArgc, qtArgv);
  const bool headless = IsHeadlessPlatform(QGuiApplication::platformName().toStdString());
  if (!headless) qInstallMessageHandler(nullptr);
  app.setWindowIcon(QIcon(QStringLiteral(":/quarvel/quarvel.png")));

  std::unique_ptr<quarvel::Desktop> desktop;
  if (headless) {
    desktop = std::make_unique<quarvel::HeadlessDesktop>();
  } else {
    desktop = std::make_unique<quarvel::QtDesktop>();
  }

  bool terminated = false;
  bool showMainWindow = true;
  const std::string executable = RunningExecutable();
  quarvel::SingleInstanceGuard guard(quarvel::InstanceIdentifier(executable));
  std::unique_ptr<quarvel::TFormPrincipal> form;
  try {
    // The guard looks for a running copy once the window's controls exist, before FormCreate.
    const auto loadNotification = [&] {
      if (!guard.Claim()) {
        showMainWindow = false;
        terminated = true;
      }
    };
    form = std::make_unique<quarvel::TFormPrincipal>(
        *desktop, quarvel::WindowSetup{quarvel::SettingsPathFor(executable), executable,
                                       QUARVEL_UPDATE_URL, loadNotification});
    form->CommandLineArgument = argument;
    form->RequestTermination = [&terminated] {
      terminated = true;
      QCoreApplication::exit(0);
    };
    if (showMainWindow) form->ShowFirstTime();
  } catch (const std::exception& e) {
    form.reset();
    return desktop->ShowError(nullptr, e.what()) ? kStartupFailureStatus : 0;
  }

  if (!terminated && headless) {
    std::fprintf(stderr, "quarvel: needs a graphical desktop to show its window, and none could "
                         "be reached\n");
    return 1;
  }
  if (terminated) {
    QCoreApplication::processEvents();
    return 0;
  }
  app.exec();
  return 0;
}
