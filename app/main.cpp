// SPDX-License-Identifier: MIT
// Quarvel's entry: reads the command line, runs the stored default operation on the file it
// was given (or brings up the window) and tells how the process ended through its exit
// status. The toolkit is loaded only once a window or a box is to be shown.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/failure.h"
#include "engine/fileio.h"
#include "form/desktop.h"
#include "form/formmodel.h"
#include "form/messages.h"
#include "form/request.h"
#include "generated/version.h"
#include "generated/window_identity.h"
#include "instance/singleinstance.h"
#include "settings/settingsstore.h"
#include "window/gui.h"

namespace quarvel {
namespace {

void RemoveTemporaryFilesAndEnd(int sig) {
  RemoveTemporaryFiles();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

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
  Request request;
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
        first == "--split" ? RequestedOperation::Split : RequestedOperation::Merge;
    // Each verb's one option, right after it.
    const std::string option = argc > 2 ? argv[2] : "";
    line.request.checksum = first == "--split" && option == "--checksum";
    line.request.ask = first == "--merge" && option == "--ask";
    const int firstFile = line.request.checksum || line.request.ask ? 3 : 2;
    for (int i = firstFile; i < argc; ++i) line.request.files.push_back(Absolute(argv[i]));
    if (line.request.files.empty()) line.kind = CommandLine::Misused;
    return line;
  }
  if (!first.empty()) line.request.files.push_back(Absolute(first));
  return line;
}

void PrintHelp(const SettingsLocation& settings) {
  std::printf(
      "Usage: quarvel [FILE]\n"
      "       quarvel --split [--checksum] FILE...\n"
      "       quarvel --merge [--ask] FIRST_PART...\n"
      "       quarvel --help | --version\n"
      "\n"
      "Cuts a file into numbered parts (FILE._1, FILE._2, ...) beside it, or joins such a run\n"
      "of parts back into one file.\n"
      "\n"
      "  FILE               run the stored default operation (Split or Merge) on FILE without\n"
      "                     showing the window; with the default operation None, or without\n"
      "                     FILE, open the window\n"
      "  --split FILE...    split each FILE into parts of the stored default split size,\n"
      "                     as many as it needs; parts of an earlier split of FILE above\n"
      "                     the last new one are removed\n"
      "    --checksum       also write FILE.sha256 (sha256sum's format) beside the parts\n"
      "  --merge FIRST_PART...\n"
      "                     join the run of parts that starts at each NAME._1 into NAME;\n"
      "                     a run with a gap or with sizes no split writes is refused, and\n"
      "                     NAME.sha256 beside the parts, if there is one, is checked; NAME\n"
      "                     is replaced only once the joined file is complete\n"
      "    --ask            ask before replacing an existing NAME\n"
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
      "  %-3d  done; the window was closed; a merge file without ._1 was refused; another\n"
      "       copy ran the files; Cancel was chosen in an error box\n"
      "  %-3d  a failure for which OK was chosen (without a display: every failure); with\n"
      "       several files the others are still done\n"
      "  %-3d  a window to show, but no display (or no window module) to show it on\n"
      "  %-3d  --split or --merge without a file\n",
      kStatusDone, kStatusFailed, kStatusNoWindow, kStatusUsage);
}

bool IsSet(const char* name) {
  const char* value = ::getenv(name);
  return value && *value;
}

bool HasDisplay() {
  return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

// The module with the window and the boxes, from the program's own folder, once it has
// shown that it was built from this program's headers: a module of another build would
// call into the program with other ideas of its classes. Says why on standard error when
// there is none to use.
Gui* LoadGui(const std::string& executable) {
  const std::string path = FolderOf(executable) + "/" + kGuiModuleName;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto identity =
      module ? reinterpret_cast<WindowIdentityFunction>(::dlsym(module, kGuiIdentityName))
             : nullptr;
  const auto create =
      module ? reinterpret_cast<CreateGuiFunction>(::dlsym(module, kGuiEntryName)) : nullptr;
  if (!identity || !create) {
    const char* error = ::dlerror();
    std::fprintf(stderr, "quarvel: the window module %s cannot be loaded: %s\n",
                 QuotedPath(path).c_str(), error ? error : "it is no window module of Quarvel");
    return nullptr;
  }
  if (std::string(identity()) != QUARVEL_WINDOW_IDENTITY) {
    std::fprintf(stderr, "quarvel: the window module %s was built for another version of Quarvel\n",
                 QuotedPath(path).c_str());
    return nullptr;
  }
  return create();
}

// The desktop as far as it can be reached: the toolkit's boxes once one is to be shown on a
// display, or lines on standard error where there is none.
class DesktopOnDemand : public Desktop {
 public:
  DesktopOnDemand(std::string executable, bool hasDisplay)
      : executable_(std::move(executable)), tryDisplay_(hasDisplay) {}

  // The toolkit on the display, or nothing when there is none to reach.
  Gui* Display() {
    if (tryDisplay_) {
      tryDisplay_ = false;
      gui_.reset(LoadGui(executable_));
      moduleFailed_ = !gui_;
      if (gui_ && gui_->HasDisplay()) real_ = &gui_->desktop();
    }
    return real_ == &headless_ ? nullptr : gui_.get();
  }
  // The window module could not be used (and said why).
  bool ModuleFailed() const { return moduleFailed_; }

  void ShowMessage(const std::string& text) override { Real().ShowMessage(text); }
  bool ShowError(const std::string& message) override { return Real().ShowError(message); }
  bool AskQuestion(const std::string& question) override { return Real().AskQuestion(question); }
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override {
    return Real().OpenFile(request);
  }
  void OpenUrl(const std::string& url) override { Real().OpenUrl(url); }
  // Nothing is loaded only to end.
  void EndProcess(int status) override { real_->EndProcess(status); }

 private:
  Desktop& Real() {
    Display();
    return *real_;
  }

  std::string executable_;
  bool tryDisplay_;
  bool moduleFailed_ = false;
  HeadlessDesktop headless_;
  Desktop* real_ = &headless_;
  std::unique_ptr<Gui> gui_;
};

// Stands in for the window while none is shown: between two parts it takes the requests of
// later starts, which the operation runs before the program ends.
class CommandLineEvents : public PendingEvents {
 public:
  explicit CommandLineEvents(SingleInstanceGuard& guard) : guard_(guard) {}
  void ProcessEvents() override { guard_.ServeRequests(); }

 private:
  SingleInstanceGuard& guard_;
};

}  // namespace
}  // namespace quarvel

using namespace quarvel;

int main(int argc, char** argv) {
  // A file that may not grow further should fail its write with a message, not end us.
  ::signal(SIGXFSZ, SIG_IGN);
  // Ended from outside, the program still leaves no half-written file behind. A signal the
  // starter ignores (nohup, a background job) stays ignored.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (::signal(sig, RemoveTemporaryFilesAndEnd) == SIG_IGN) ::signal(sig, SIG_IGN);
  }
  const std::string executable = RunningExecutable();
  const CommandLine line = ReadCommandLine(argc, argv);
  switch (line.kind) {
    case CommandLine::Help:
      PrintHelp(SettingsLocationFor(executable));
      return 0;
    case CommandLine::Version:
      std::printf("quarvel %s\n", QUARVEL_VERSION);
      return 0;
    case CommandLine::Misused:
      std::fprintf(stderr, "quarvel: %s needs at least one file; see quarvel --help\n", argv[1]);
      return kStatusUsage;
    case CommandLine::Run:
      break;
  }
  const bool hasFiles = !line.request.files.empty();
  const bool hasDisplay = HasDisplay();
  if (!hasDisplay && !hasFiles) {
    std::fprintf(stderr,
                 "quarvel: needs a graphical desktop to show its window (neither DISPLAY nor "
                 "WAYLAND_DISPLAY is set); from a script, give it the file to split or merge\n");
    return 1;
  }

  DesktopOnDemand desktop(executable, hasDisplay);
  bool terminated = false;
  bool anotherCopy = false;
  SingleInstanceGuard guard(InstanceIdentifier(executable));
  CommandLineEvents commandLine(guard);
  std::unique_ptr<FormModel> form;
  guard.OnRequest = [&form](Request request, std::function<void(int)> reply) {
    if (form) {
      form->Receive(std::move(request), std::move(reply));
    } else {
      reply(kRequestNotTaken);
    }
  };
  try {
    // The guard looks for a running copy once the window's state exists, before FormCreate.
    const auto loadNotification = [&] { anotherCopy = !guard.Claim(); };
    form = std::make_unique<FormModel>(
        desktop, WindowSetup{SettingsLocationFor(executable), executable, QUARVEL_UPDATE_URL,
                             loadNotification});
    form->SetPendingEvents(&commandLine);
    form->CommandLine = line.request;
    form->RequestTermination = [&terminated] { terminated = true; };
    if (anotherCopy) {
      // Another copy runs: it does what this start asks and tells how that went. Should it
      // end before answering, the claim is tried again and this copy runs after all.
      if (!hasFiles) return 0;
      const std::optional<int> status = guard.HandOver(line.request);
      if (status) return *status;
    }
    form->Start();
  } catch (const std::exception& e) {
    form.reset();
    return desktop.ShowError(e.what()) ? kStatusFailed : 0;
  }
  if (terminated) return form->ExitStatus;

  // The window is to be shown.
  Gui* const gui = desktop.Display();
  if (!gui) {
    if (!desktop.ModuleFailed()) {
      std::fprintf(stderr,
                   "quarvel: needs a graphical desktop to show its window, and none could "
                   "be reached\n");
    }
    return 1;
  }
  gui->RunWindow(*form, guard.RequestSocket(), [&guard] { guard.ServeRequests(); });
  return 0;
}
