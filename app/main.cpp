// SPDX-License-Identifier: MIT
// Quarvel's entry: reads the command line, runs the stored default operation on the file it
// was given (or brings up the window) and tells how the process ended through its exit
// status. The toolkit is loaded only once a window or a box is to be shown.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/report.h"
#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/replacement.h"
#include "engine/translate.h"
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

// Set while the program runs what its command line asked, without the window: a signal then
// stops the running operation as Stop would (a re-split gives the earlier run back, a merge
// leaves the earlier output), and the program ends by it once the operation has stopped.
volatile sig_atomic_t stopsOperations = 0;
volatile sig_atomic_t endingSignal = 0;

void StopOrEnd(int sig) {
  if (stopsOperations && endingSignal == 0 && StopRunningOperation()) {
    endingSignal = sig;
    return;
  }
  RemoveTemporaryFilesAndEnd(sig);  // a second one, or nothing to stop
}

// Ends the program by the signal that stopped its operation, as it would have ended.
void EndBySignalIfStopped() {
  stopsOperations = 0;
  if (endingSignal != 0) RemoveTemporaryFilesAndEnd(endingSignal);
}

// The program's own path, or nothing when it cannot be read whole (no /proc, a path too
// long): nothing is then derived from it.
std::string RunningExecutable() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string CurrentFolder() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

// An exit status as the help's table shows it, three columns wide.
std::string StatusColumn(int status) {
  std::string text = std::to_string(status);
  text.resize(std::max<size_t>(text.size(), 3), ' ');
  return text;
}

void PrintHelp(const SettingsLocation& settings) {
  // xgettext:no-c-format
  std::fputs(Tr("Usage: quarvel [FILE]\n"
                "       quarvel --split [-b SIZE | -n PARTS] [-o FOLDER] [--checksum[=KIND]]\n"
                "                       [--suffix-style=001] [--recovery=N|P%] [-q | -v]\n"
                "                       [--] FILE...\n"
                "       quarvel --merge [-o PATH] [--ask] [-q | -v] [--] FIRST_PART...\n"
                "       quarvel --repair [-q | -v] [--] FIRST_PART...\n"
                "       quarvel --check [-q | -v] [--] FIRST_PART...\n"
                "       quarvel --split [-b SIZE] [-o FOLDER] [OPTION]... --name NAME -\n"
                "       quarvel --merge -o - [-q] [--] FIRST_PART\n"
                "       quarvel -h | --help        quarvel -V | --version\n"),
             stdout);
  std::fputs("\n", stdout);
  std::fputs(Tr("Cuts a file into numbered parts (FILE._1, FILE._2, ...), or joins such a run of\n"
                "parts back into one file.\n"),
             stdout);
  std::fputs("\n", stdout);
  // TRANSLATORS: keep the options and their arguments as they are; the descriptions may take
  // as many lines as they need, each starting in column 24.
  std::fputs(Tr("  FILE                 run the stored default operation (Split or Merge) on FILE\n"
                "                       without showing the window; with the default operation\n"
                "                       None, or without FILE, open the window\n"
                "  --split FILE...      split each FILE into parts, as many as it needs; parts of\n"
                "                       an earlier split of FILE above the last new one are\n"
                "                       removed where its checksum file or recovery set name them\n"
                "  -b, --size=SIZE      bytes per part: an integer with an optional unit, K M G T\n"
                "                       P E (powers of 1024, also k m ... and KiB ... EiB),\n"
                "                       KB ... EB (powers of 1000) or b (512); without -b or -n,\n"
                "                       the stored default split size\n"
                "  -n, --parts=PARTS    cut into PARTS parts, as the window does\n"
                "  -o, --output=FOLDER  write the parts into FOLDER, named after FILE\n"
                "      --checksum[=KIND]\n"
                "                       the checksum file written beside the parts: sfv\n"
                "                       (FILE.sfv, the CRC-32 of each part, as cksfv reads it;\n"
                "                       the default), sha256 (FILE.sha256, as sha256sum reads it;\n"
                "                       --checksum alone) or none\n"
                "      --suffix-style=001\n"
                "                       name the parts FILE.001, FILE.002, ..., as 7-Zip names\n"
                "                       its volumes (7z x -tsplit FILE.001 joins them, and up to\n"
                "                       999 parts so does cat FILE.[0-9][0-9][0-9])\n"
                "  --merge FIRST_PART...\n"
                "                       join the run of parts that starts at each NAME._1 (or\n"
                "                       NAME.001, NAME._01) into NAME; a run with a gap or with\n"
                "                       sizes no split writes is refused, and NAME.sha256 (or\n"
                "                       NAME.sha1, .md5, .sfv) beside the parts, if there is one,\n"
                "                       is checked; NAME is replaced only once the joined file is\n"
                "                       complete\n"
                "  -o, --output=PATH    the joined file, or a folder to put NAME in\n"
                "      --ask            ask before replacing an existing NAME\n"
                "  -q, --quiet          print nothing but failures\n"
                "  -v, --verbose        print a line for each file written\n"
                "  -h, --help           print this text\n"
                "  -V, --version        print the version\n"),
             stdout);
  std::fputs(
      // xgettext:no-c-format
      Tr("      --recovery=N     with --split, also write a PAR2 recovery set of N slices\n"
         "                       (FILE.par2, FILE.vol00+01.par2, ...) beside the parts:\n"
         "                       any N parts of the run that go missing or are damaged are\n"
         "                       rebuilt by --merge, --repair and par2 repair FILE.par2;\n"
         "                       --recovery=P% for P% of the parts, as par2 -rP\n"
         "  --repair FIRST_PART...\n"
         "                       rebuild, in place, the missing or damaged parts of each\n"
         "                       run from its PAR2 set (whichever tool made it)\n"
         "  --check FIRST_PART...\n"
         "                       read each run and check every part against its PAR2 set\n"
         "                       or checksum file, writing nothing; status 0 only for a\n"
         "                       run proved whole\n"),
      stdout);
  std::fputs(Tr("      --join-script    with --split, also write FILE.join.sh and FILE.join.cmd\n"
                "                       beside the parts, which join the run in order and check\n"
                "                       it where there is no Quarvel (any POSIX shell; Windows)\n"),
             stdout);
  std::fputs(Tr("  -                    with --split, cut standard input into NAME._1, ... (or\n"
                "                       NAME.001, ...) in the current folder or -o's, as it\n"
                "                       comes, with the checksum file and any recovery set\n"
                "      --name=NAME      the name of standard input's parts\n"
                "  -o -                 with --merge, write the joined file to standard output,\n"
                "                       each part checked before its bytes go out; a failure\n"
                "                       after some went out says how many\n"),
             stdout);
  std::fputs(Tr("      --desktop        as the desktop's entries start it: hand the files to a\n"
                "                       running copy, and ask and tell in boxes\n"),
             stdout);
  std::fputs("\n", stdout);
  std::fputs(Tr("--split, --merge, --repair and --check run on their own, beside any other copy:\n"
                "on a terminal they show their progress on standard error, and failures and\n"
                "questions are lines there, never boxes. The bare form hands its file to a\n"
                "running copy and waits for it. A file named like an option is reached after --,\n"
                "or as ./-v.\n"),
             stdout);
  std::fputs("\n", stdout);
  std::fputs(Fill(Tr("Settings: {0}\n"), {settings.path}).c_str(), stdout);
  if (settings.ReadPath() != settings.path && ::access(settings.fallback.c_str(), F_OK) == 0) {
    std::fputs(
        Fill(Tr("          (read from {0} until they are first saved)\n"), {settings.fallback})
            .c_str(),
        stdout);
  }
  std::fputs("\n", stdout);
  // TRANSLATORS: {0} to {3} are the statuses, each three columns wide.
  std::fputs(
      Fill(Tr("Exit status:\n"
              "  {0}  done: every file was done (or --ask was answered No); the window was\n"
              "       closed; another copy ran the files\n"
              "  {1}  work not done: a failure (OK or Cancel in its box), a merge file without\n"
              "       ._1, a stopped operation, --ask with nobody to ask; with several files\n"
              "       the others are still done\n"
              "  {2}  a window to show, but no display (or no window module) to show it on; or\n"
              "       --help or --version could not be written\n"
              "  {3}  a mistake on the command line (nothing was touched)\n"),
           {StatusColumn(kStatusDone), StatusColumn(kStatusFailed), StatusColumn(kStatusNoWindow),
            StatusColumn(kStatusUsage)})
          .c_str(),
      stdout);
}

// Standard output once everything is written to it: a full disk or a closed pipe is a
// failure of the command, as GNU tools make it.
int FinishOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "quarvel: %s\n",
                 Fill(Tr("write error: {0}"), {std::strerror(errno)}).c_str());
    return kStatusNoWindow;
  }
  return kStatusDone;
}

// A descriptor 0, 1 or 2 that is closed would be handed to the next file opened, and a
// message meant for the terminal would land in that file: /dev/null takes its place first,
// opened the other way round, so that using it still fails as the closed one did (a -v
// list or --version that cannot be written is a failure, not text gone nowhere).
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);  // something else took it meanwhile
  }
}

bool IsSet(const char* name) {
  const char* value = ::getenv(name);
  return value && *value;
}

bool HasDisplay() {
  return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

// The catalogues that came with the program, found from its own path as its window module is:
// installed, share/locale beside the lib/quarvel it runs from; in the build tree, the
// share/locale beside its app folder. None from anywhere else, not even the system's: a
// build speaks English until it has its own.
std::string CatalogueFolder(const std::string& executable) {
  // The first of these folders that holds a catalogue of ours: beside the program's folder
  // (a build tree, or a copy with its share/locale), an install's layout (lib/quarvel beside
  // share), then the system's, for a copy of an installed program taken elsewhere. A folder
  // of other programs' catalogues is passed over.
  std::vector<std::string> folders;
  if (!executable.empty()) {
    const std::string folder = FolderOf(executable);
    folders = {folder + "/../share/locale", folder + "/../../share/locale"};
  }
  folders.emplace_back(QUARVEL_SYSTEM_LOCALE_DIR);
  std::istringstream languages(QUARVEL_LANGUAGES);
  std::vector<std::string> ours;
  for (std::string language; languages >> language;) ours.push_back(language);
  for (const std::string& folder : folders) {
    for (const std::string& language : ours) {
      const std::string catalogue = folder + "/" + language + "/LC_MESSAGES/" + kTextDomain + ".mo";
      if (::access(catalogue.c_str(), R_OK) == 0) return folder;
    }
  }
  return {};
}

// The module with the window and the boxes, from the program's own folder, once it has
// shown that it was built from this program's headers: a module of another build would
// call into the program with other ideas of its classes. Says why on standard error when
// there is none to use.
Gui* LoadGui(const std::string& executable) {
  if (executable.empty()) {
    // A module looked for anywhere else, the current folder above all, could be anyone's.
    std::fprintf(stderr, "quarvel: %s\n",
                 Tr("the window module cannot be loaded: the program's own path cannot be read "
                    "(/proc/self/exe)"));
    return nullptr;
  }
  const std::string path = FolderOf(executable) + "/" + kGuiModuleName;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto identity =
      module ? reinterpret_cast<WindowIdentityFunction>(::dlsym(module, kGuiIdentityName))
             : nullptr;
  const auto create =
      module ? reinterpret_cast<CreateGuiFunction>(::dlsym(module, kGuiEntryName)) : nullptr;
  if (!identity || !create) {
    const char* error = ::dlerror();
    const std::string why = error ? error : Tr("it is no window module of Quarvel");
    std::fprintf(stderr, "quarvel: %s\n",
                 Fill(Tr("the window module {q0} cannot be loaded: {1}"), {path, why}).c_str());
    return nullptr;
  }
  if (std::string(identity()) != QUARVEL_WINDOW_IDENTITY) {
    std::fprintf(stderr, "quarvel: %s\n",
                 Fill(Tr("the window module {q0} was built for another version of Quarvel"), {path})
                     .c_str());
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
  // A command-line job typed in a terminal is answered there; once the window is shown, its
  // questions belong in it, whatever started it.
  void ShowNotice(const std::string& text) override { Real().ShowNotice(text); }
  bool AskQuestion(const std::string& question,
                   const std::function<bool()>& stillWanted = {}) override {
    if (!windowShown_ && ::isatty(STDIN_FILENO) == 1) return headless_.AskQuestion(question);
    return Real().AskQuestion(question, stillWanted);
  }
  void WindowShown() { windowShown_ = true; }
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
  bool windowShown_ = false;
  HeadlessDesktop headless_;
  Desktop* real_ = &headless_;
  std::unique_ptr<Gui> gui_;
};

// What a job run without the main window ("Open with", a double-click on a first part)
// shows on the display: after a second of work a small window with its progress and a
// Cancel that stops it, and at the end of a long one a notification. What the terminal's
// report shows, if there is one, goes on as well.
class DisplayReport : public OperationReport {
 public:
  DisplayReport(DesktopOnDemand& desktop, FormModel& model, OperationReport* inner)
      : desktop_(desktop), model_(model), inner_(inner) {}

  void Starts(const std::string& file) override {
    if (inner_) inner_->Starts(file);
    name_ = FileNameOf(file);
    started_ = Clock::now();
  }
  void Created(const std::string& file) override {
    if (inner_) inner_->Created(file);
  }
  void BytesDone(int64_t done, int64_t total) override {
    if (inner_) inner_->BytesDone(done, total);
    const double elapsed = Seconds();
    // Short jobs show nothing, as they always have.
    if (elapsed < kShowAfterSeconds) return;
    Gui* const gui = desktop_.Display();
    if (!gui) return;
    shown_ = gui;
    // Whether it splits or joins, and the file it splits or writes.
    const std::string& what = model_.RunningWhat().empty() ? name_ : model_.RunningWhat();
    if (gui->ShowProgress(what, PercentDone(done, total), SecondsLeft(elapsed, done, total))) {
      model_.RequestStop();
    }
  }
  void Ends(bool done) override {
    if (inner_) inner_->Ends(done);
    if (!shown_) return;
    shown_->HideProgress();
    if (Seconds() >= kNotifyAfterSeconds) {
      shown_->Notify(Fill(done ? Tr("Done: {q0}") : Tr("Not done: {q0}"), {name_}),
                     model_.JobOutcome.Get());
    }
    shown_ = nullptr;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr double kShowAfterSeconds = 1;
  static constexpr double kNotifyAfterSeconds = 10;
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  DesktopOnDemand& desktop_;
  FormModel& model_;
  OperationReport* inner_;
  std::string name_;
  Clock::time_point started_{};
  Gui* shown_ = nullptr;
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
  OpenStandardDescriptors();
  // A file that may not grow further should fail its write with a message, not end us.
  ::signal(SIGXFSZ, SIG_IGN);
  // Ended from outside, the program still leaves no half-written file behind. A signal the
  // starter ignores (nohup, a background job) stays ignored.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (::signal(sig, StopOrEnd) == SIG_IGN) ::signal(sig, SIG_IGN);
  }
  const std::string executable = RunningExecutable();
  UseTranslations(CatalogueFolder(executable));
  CommandLine line = ReadCommandLine(
      std::vector<std::string>(argv + std::min(argc, 1), argv + argc), CurrentFolder());
  switch (line.kind) {
    case CommandLine::Help:
      PrintHelp(SettingsLocationFor(executable));
      return FinishOutput();
    case CommandLine::Version:
      std::printf("quarvel %s\n", QUARVEL_VERSION);
      return FinishOutput();
    case CommandLine::Misused:
      std::fprintf(stderr, "quarvel: %s\n%s\n", TerminalSafe(line.mistake).c_str(),
                   Tr("Try 'quarvel --help' for more information."));
      return kStatusUsage;
    case CommandLine::Run:
      break;
  }
  const bool hasFiles = !line.request.files.empty();
  // An explicit operation runs on its own, as GNU tools do: with this copy's settings, beside
  // any other copy, handing nothing over and taking nothing, and it reports on the terminal
  // or standard error even with a display, since a box would stop the script that runs it,
  // or open where nobody is looking. The desktop's entries say they started it.
  const bool explicitOperation = line.request.operation != RequestedOperation::Default;
  const bool onItsOwn = explicitOperation && !line.fromDesktop;
  const bool onTerminal = ::isatty(STDERR_FILENO) == 1;
  const bool hasDisplay = HasDisplay() && !onItsOwn;
  TerminalReport report(line.request.verbosity > 0, onTerminal && line.request.verbosity >= 0);
  if (!hasDisplay && !hasFiles) {
    std::fprintf(stderr, "quarvel: %s\n",
                 Tr("needs a graphical desktop to show its window (neither DISPLAY nor "
                    "WAYLAND_DISPLAY is set); from a script, give it the file to split or merge"));
    return kStatusNoWindow;
  }

  DesktopOnDemand desktop(executable, hasDisplay);
  bool terminated = false;
  bool anotherCopy = false;
  SingleInstanceGuard guard(InstanceIdentifier(executable));
  CommandLineEvents commandLine(guard);
  std::unique_ptr<FormModel> form;
  std::optional<DisplayReport> displayReport;
  guard.OnRequest = [&form](Request request, std::function<void(int)> reply,
                            std::function<bool()> waiting,
                            std::function<void(const std::string&)> tell,
                            std::shared_ptr<OperationReport> remote) {
    if (form) {
      form->Receive(std::move(request), std::move(reply), std::move(waiting), std::move(tell),
                    std::move(remote));
    } else {
      reply(kRequestNotTaken);
    }
  };
  try {
    // The guard looks for a running copy once the window's state exists, before FormCreate.
    // An explicit verb needs no window to hand over to: where the guard's folder cannot be
    // used (an account without a home), it runs on its own.
    const auto loadNotification = [&] {
      if (onItsOwn) return;
      try {
        anotherCopy = !guard.Claim();
      } catch (const Failure&) {
        if (!explicitOperation) throw;
      }
    };
    form = std::make_unique<FormModel>(
        desktop, WindowSetup{SettingsLocationFor(executable), executable, QUARVEL_UPDATE_URL,
                             loadNotification});
    form->SetPendingEvents(&commandLine);
    displayReport.emplace(desktop, *form, explicitOperation ? &report : nullptr);
    if (hasDisplay) {
      form->Report = &*displayReport;
    } else if (explicitOperation) {
      form->Report = &report;
    }
    form->RequestTermination = [&terminated] { terminated = true; };
    if (anotherCopy) {
      // Another copy runs: it does what this start asks and tells how that went. Should it
      // end before answering, the claim is tried again and this copy runs after all.
      if (!hasFiles) return kStatusDone;
      const std::optional<int> status =
          guard.HandOver(line.request, explicitOperation ? &report : nullptr);
      if (status) return *status;
    }
    // What is left of it: a hand-over refuses the files it cannot pass on.
    form->CommandLine = line.request;
    stopsOperations = hasFiles ? 1 : 0;
    form->Start();
    EndBySignalIfStopped();
  } catch (const std::exception& e) {
    EndBySignalIfStopped();
    form.reset();
    // OK or Cancel: the start failed either way.
    desktop.ShowError(WithReason(e));
    return kStatusFailed;
  }
  if (terminated) {
    // What -v wrote must have reached standard output, as GNU tools check theirs.
    if (report.OutputError() != 0) {
      std::fprintf(stderr, "quarvel: %s\n",
                   Fill(Tr("write error: {0}"), {std::strerror(report.OutputError())}).c_str());
      return kStatusFailed;
    }
    return form->ExitStatus;
  }

  // The window is to be shown.
  Gui* const gui = desktop.Display();
  if (!gui) {
    if (!desktop.ModuleFailed()) {
      std::fprintf(stderr, "quarvel: %s\n",
                   Tr("needs a graphical desktop to show its window, and none could be reached"));
    }
    return kStatusNoWindow;
  }
  desktop.WindowShown();
  gui->RunWindow(*form, [&guard] {
    guard.ServeRequests();
    return guard.Watched();
  });
  return kStatusDone;
}
