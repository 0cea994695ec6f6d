// SPDX-License-Identifier: MIT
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
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "desktop.h"
#include "request.h"
#include "settingsstore.h"
#include "singleinstance.h"
#include "unitprincipal.h"

namespace {

constexpr int kStartupFailureStatus = 217;
constexpr int kUsageStatus = 2;

std::string RunningExecutable() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

struct CommandLine {
  enum Kind { Run, Help, Version, Misused } kind = Run;
  quarvel::Request request;
};

// The words below are options only as the first argument; anything else there is a file,
// of which the bare form uses the first only (an empty one is none). A relative path is
// taken from the current folder; the bytes are used as they are.
CommandLine ReadCommandLine(int argc, char** argv) {
  CommandLine line;
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help") return {CommandLine::Help, {}};
  if (first == "--version") return {CommandLine::Version, {}};
  if (first == "--split" || first == "--merge") {
    line.request.operation =
        first == "--split" ? quarvel::RequestedOperation::Split : quarvel::RequestedOperation::Merge;
    for (int i = 2; i < argc; ++i) line.request.files.push_back(Absolute(argv[i]));
    if (line.request.files.empty()) line.kind = CommandLine::Misused;
    return line;
  }
  if (!first.empty()) line.request.files.push_back(Absolute(first));
  return line;
}

void PrintHelp(const quarvel::SettingsLocation& settings) {
  std::printf(
      "Usage: quarvel [FILE]\n"
      "       quarvel --split FILE...\n"
      "       quarvel --merge FIRST_PART...\n"
      "       quarvel --help | --version\n"
      "\n"
      "Cuts a file into numbered parts (FILE._1, FILE._2, ...) beside it, or joins such a run\n"
      "of parts back into one file.\n"
      "\n"
      "  FILE               run the stored default operation (Split or Merge) on FILE without\n"
      "                     showing the window; with the default operation None, or without\n"
      "                     FILE, open the window\n"
      "  --split FILE...    split each FILE into parts of the stored default split size\n"
      "  --merge FIRST_PART...\n"
      "                     join the run of parts that starts at each NAME._1 into NAME\n"
      "  --help, --version  print this text, or the version\n"
      "\n"
      "While a copy runs, a later start hands its files to it and waits for them.\n"
      "A file named like an option is reached as ./--help.\n"
      "\n"
      "Settings: %s\n",
      settings.path.c_str());
  if (settings.ReadPath() != settings.path && ::access(settings.fallback.c_str(), F_OK) == 0) {
    std::printf("          (read from %s until they are first saved)\n", settings.fallback.c_str());
  }
  std::printf(
      "\n"
      "Exit status:\n"
      "  0    done; the window was closed; a merge file without ._1 was refused; another\n"
      "       copy ran the files; Cancel was chosen in an error box\n"
      "  217  a failure for which OK was chosen (without a display: every failure); with\n"
      "       several files the others are still done\n"
      "  1    a window to show, but no display to show it on\n"
      "  2    --split or --merge without a file\n");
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
  ::setenv("QT_QPA_PLATFORM", (platforms + ";minimal").c_str(), 1);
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
  const std::string executable = RunningExecutable();
  const CommandLine line = ReadCommandLine(argc, argv);
  switch (line.kind) {
    case CommandLine::Help: PrintHelp(quarvel::SettingsLocationFor(executable)); return 0;
    case CommandLine::Version: std::printf("quarvel %s\n", QUARVEL_VERSION); return 0;
    case CommandLine::Misused:
      std::fprintf(stderr, "quarvel: %s needs at least one file; see quarvel --help\n", argv[1]);
      return kUsageStatus;
    case CommandLine::Run: break;
  }
  const bool hasFiles = !line.request.files.empty();
  if (!HasDisplay()) {
    if (!hasFiles) {
      std::fprintf(stderr,
                   "quarvel: needs a graphical desktop to show its window (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set); from a script, give it the file to split or merge\n");
      return 1;
    }
    // The lightest platform Qt has: no fonts to set up, nothing drawn.
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
  } else {
    PlatformsWithFallback();
  }

  // Qt sees no argument of ours: a file named like one of its options stays a file.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  qInstallMessageHandler(QuietMessages);
  QApplication::setApplicationName(QStringLiteral("Quarvel"));
  // Names the desktop entry, and so the window's icon and app id on Wayland.
  QGuiApplication::setDesktopFileName(QStringLiteral("io.github.quarvel.Quarvel"));
  QApplication app(qtArgc, qtArgv);
  const bool headless = IsHeadlessPlatform(QGuiApplication::platformName().toStdString());
  std::unique_ptr<quarvel::Desktop> desktop;
  if (headless) {
    desktop = std::make_unique<quarvel::HeadlessDesktop>();
  } else {
    qInstallMessageHandler(nullptr);
    // Only a window shows it; reading the pictures is not free.
    QIcon icon;
    for (const char* size : {"16", "32", "64", "256"}) {
      icon.addFile(QStringLiteral(":/quarvel/icon-%1.png").arg(QLatin1String(size)));
    }
    app.setWindowIcon(icon);
    desktop = std::make_unique<quarvel::QtDesktop>();
  }

  bool terminated = false;
  bool showMainWindow = true;
  quarvel::SingleInstanceGuard guard(quarvel::InstanceIdentifier(executable));
  std::unique_ptr<quarvel::TFormPrincipal> form;
  guard.OnRequest = [&form](quarvel::Request request, std::function<void(int)> reply) {
    if (form) {
      form->Receive(std::move(request), std::move(reply));
    } else {
      reply(quarvel::kRequestNotTaken);
    }
  };
  try {
    // The guard looks for a running copy once the window's controls exist, before FormCreate.
    const auto loadNotification = [&] {
      if (!guard.Claim()) {
        showMainWindow = false;
        terminated = true;
      }
    };
    form = std::make_unique<quarvel::TFormPrincipal>(
        *desktop, quarvel::WindowSetup{quarvel::SettingsLocationFor(executable), executable,
                                       QUARVEL_UPDATE_URL, loadNotification});
    form->CommandLine = line.request;
    form->RequestTermination = [&terminated] {
      terminated = true;
      QCoreApplication::exit(0);
    };
    // Another copy runs: it does what this start asks and tells how that went. Should it
    // end before answering, the claim is tried again and this copy runs after all.
    if (!showMainWindow && hasFiles) {
      const std::optional<int> status = guard.HandOver(line.request);
      if (status) return *status;
      showMainWindow = true;
      terminated = false;
    }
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
    return form->ExitStatus;
  }
  app.exec();
  return 0;
}
