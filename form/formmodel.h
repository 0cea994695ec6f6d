// SPDX-License-Identifier: MIT
// The main window without its widgets: the state its controls hold, its handlers and its
// start-up. A split or merge from the command line runs here with no toolkit loaded at all;
// the widgets, when a window is shown, are only a view of this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/splitmerge.h"
#include "engine/translate.h"
#include "form/backgroundjob.h"
#include "form/desktop.h"
#include "form/plans.h"
#include "form/request.h"
#include "settings/settingsstore.h"

namespace quarvel {

enum class StartState { Normal, Minimized };

// A value the window shows. The model holds it, and only here: a widget attached to it is
// drawn from it, and what the user changes on the widget comes back through Take, so the
// two never disagree. A value set from here never raises the widget's change handler.
template <class T>
class Field {
 public:
  explicit Field(T initial = T()) : value_(std::move(initial)) {}
  T Get() const { return value_; }
  void Set(const T& value) {
    value_ = value;
    if (show_) show_(value);
  }
  // The user changed it on the widget, which shows it already.
  void Take(const T& value) { value_ = value; }
  void Attach(std::function<void(const T&)> show) {
    show_ = std::move(show);
    show_(value_);
  }
  void Detach() { show_ = nullptr; }

 private:
  T value_;
  std::function<void(const T&)> show_;
};

struct TextField : Field<std::string> {
  std::string Text() const { return Get(); }
  void SetText(const std::string& text) { Set(text); }
};

// A whole number from Minimum to Maximum; whatever is set is clamped into that range.
struct SpinField : Field<int32_t> {
  static constexpr int32_t Minimum = kFewestPartsOffered;
  static constexpr int32_t Maximum = kMostPartsOffered;
  SpinField() : Field<int32_t>(Minimum) {}
  int32_t Value() const { return Get(); }
  void SetValue(int64_t value);
  Field<bool> Enabled{true};
};

// What opening a file with the program does; stored as the radio group's item index.
enum class Operation { Split = 0, Merge = 1, None = 2 };

// The default operation's radio group: Split, Merge or None; -1 selects none of them.
struct RadioField : Field<int> {
  static constexpr int Count = 3;
  int ItemIndex() const { return Get(); }
  // Fails with "TRadioGroup Index %d out of bounds 0-3" outside -1 .. 2.
  void SetItemIndex(int index);
  // None for an index that selects nothing.
  Operation Selected() const;
};

// The four pages, by index; set from here it never raises NotebookPageChanged.
struct PagesField : Field<int> {
  enum Page { Split = 0, Merge = 1, Configurations = 2, About = 3 };
  static constexpr const char* Captions[] = {N_("Split"), N_("Merge"), N_("Configurations"),
                                             N_("About")};
  int PageIndex() const { return Get(); }
  void SetPageIndex(int index) { Set(index); }
};

// 0 .. 100, whatever is set.
struct ProgressField : Field<int> {
  int Position() const { return Get(); }
  void SetPosition(int position);
};

// Where what waits is handled between two parts of a job that runs on the model's own thread
// (the command line's): the requests of later starts.
class PendingEvents {
 public:
  virtual ~PendingEvents() = default;
  virtual void ProcessEvents() = 0;
};

// What the model needs of a window showing it.
class FormView {
 public:
  virtual ~FormView() = default;
  virtual bool Visible() const = 0;
  // Draws the way through a long part.
  virtual void PartProgress(int from, int to, int64_t copied, int64_t total) = 0;
  // The outermost split or merge starts (true) or ends (false).
  virtual void OperationRuns(bool running) = 0;
  // Then: what it was and whether it was done, in a line; what it came to and where, for a
  // notification's body; the folder it wrote in, if any; and how long it took.
  virtual void OperationEnded(const std::string& summary, const std::string& body,
                              const std::string& folder, bool done, double seconds) = 0;
  // Brings the window to the front after it took a file from a later start.
  virtual void Raise() = 0;
  // Has RunQueuedRequestsIfIdle called until it could run them.
  virtual void ScheduleQueuedRequests() = 0;
  // A job runs on a thread of its own: has PollJob called from the window's own loop, a few
  // times a second, until it returns false.
  virtual void WatchJob() = 0;
  // The job has ended: has PollJob called as soon as the loop can. Called from the job's
  // thread.
  virtual void WakeForJob() = 0;
};

// What a terminal shows of the operations the program was started with: each file as it
// starts and ends, each file written, the bytes done.
class OperationReport {
 public:
  virtual ~OperationReport() = default;
  virtual void Starts(const std::string& file) = 0;
  virtual void Created(const std::string& file) = 0;
  virtual void BytesDone(int64_t done, int64_t total) = 0;
  virtual void Ends(bool done) = 0;
};

struct WindowSetup {
  SettingsLocation settings;
  std::string ownExecutable;  // the Split page's open button refuses this file
  std::string updateUrl;
  // Runs once the controls exist and before FormCreate: the window's load notification.
  std::function<void()> loadNotification;
};

// The open-file dialog's memory between two uses.
struct OpenDialogMemory {
  std::string FileName;
  std::string InitialDir;
};

class FormModel : public JobHost {
 public:
  FormModel(Desktop& desktop, WindowSetup setup);
  ~FormModel() override;
  FormModel(const FormModel&) = delete;
  FormModel& operator=(const FormModel&) = delete;

  // What the controls show, drawn from the values below.
  PagesField Notebook;
  TextField LabeledEditFileToSplit;
  TextField LabeledEditOutputFile;
  TextField LabeledEditSplitSize;
  SpinField SpinEditNumberOfParts;
  TextField LabeledEditFileToMerge;
  TextField LabeledEditMergedOutputFile;
  RadioField RadioGroup;
  TextField EditDefaultSplitSize;
  // What the Configurations page says of the default split size typed: empty while it
  // reads as a size, otherwise why it does not (and it is not saved).
  TextField DefaultSplitSizeProblem;
  // The choices every split from the window and from "Open with" takes, on the
  // Configurations page: how the parts are named (0 NAME._1, 1 NAME.001, as 7-Zip names
  // volumes), the checksum file beside them (0 SFV, 1 SHA-256, 2 none), and the recovery
  // slices of a PAR2 set over them (0: none).
  Field<int> ComboPartNames{0};
  Field<int> ComboChecksumFile{0};
  Field<int32_t> SpinRecovery{0};
  static constexpr int32_t kMostRecoveryInWindow = 1000;
  Field<bool> ButtonExecuteEnabled{true};
  // While a split or merge runs, Execute reads Stop, and stops it.
  Field<bool> ButtonExecuteStops{false};
  // What the last job came to, said where the bar is once it has ended ("Split into 12
  // parts", "Joined; 2 parts rebuilt", "Stopped"); empty while one runs.
  Field<std::string> JobOutcome;
  ProgressField ProgressBar;
  OpenDialogMemory OpenDialog;
  SettingsStore XMLPropStorage;

  void FormCreate();
  void FormDropFiles(const std::vector<std::string>& FileNames);
  void ButtonFileToSplitOpenClick();
  // The Split page's second "...": the folder the parts go to, beside the file unless one is
  // chosen; kept for the files split after it.
  void ButtonOutputFolderClick();
  void ButtonFileToMergeOpenClick();
  void SpinEditNumberOfPartsChange();
  void NotebookPageChanged();
  void ButtonExecuteClick();
  void LabelUpdateClick();
  // The user has typed a file into the Split page's field and left it (Enter, Tab or a
  // click elsewhere): it is read as a dropped file is. One that cannot be read so changes
  // nothing; Execute says why.
  void LabeledEditFileToSplitDone();
  // Enter in that field, on a path not read yet: it is read, and what keeps it from being
  // read is said now; nothing runs, so that the page first shows what Execute will do.
  bool TypedFileToSplitIsNew() const {
    return !LabeledEditFileToSplit.Text().empty() &&
           LabeledEditFileToSplit.Text() != splitPlan_.source;
  }
  void LabeledEditFileToSplitEntered();
  // The user types in the Merge page's field: the output follows each key.
  void LabeledEditFileToMergeEdited();
  // The user types in the default split size: it is taken when it reads as a size.
  void EditDefaultSplitSizeEdited();
  // Sizes for the common limits, which the default split size offers besides typing: the
  // largest file a FAT32 stick holds, a CD's and a DVD's data, and what fits a mail's
  // attachment limit once it is encoded (base64 takes a third more).
  struct SizePreset {
    const char* name;  // in the user's language through Tr
    const char* size;  // as typed
  };
  static constexpr SizePreset kSizePresets[] = {
      {N_("FAT32 stick: 4 GiB less a byte"), "4294967295"},
      {N_("CD: 700 MiB"), "700MiB"},
      {N_("DVD: 4.7 GB"), "4700MB"},
      {N_("Mail, 25 MB limit: 18 MB parts"), "18MB"},
      {N_("Mail, 10 MB limit: 7 MB parts"), "7MB"},
  };
  // One of them chosen: the default split size becomes it, as if typed.
  void SizePresetChosen(int index);
  // The user chose how parts are named: the Split page's first part follows.
  void ComboPartNamesChange();
  // What a split from the window or from "Open with" writes, as the Configurations page says.
  SplitChoices StoredChoices() const;
  void XMLPropStorageRestoreProperties();
  void XMLPropStorageSavingProperties();

  // Start-up: what the command line asks (the bare form: the stored default operation on
  // its first file), the state the first show will use, and how the window asks the
  // application to end. ExitStatus is that of the command line's operation: 217 once a
  // failure or a refusal was met.
  Request CommandLine;
  StartState WindowState = StartState::Minimized;
  std::function<void()> RequestTermination;
  int ExitStatus = 0;
  // Told what the command line's own operations do (not those handed over); none: nothing.
  OperationReport* Report = nullptr;

  // Reads the settings, then runs the command line's operation, if any; the window is to be
  // shown afterwards when WindowState is StartState::Normal. Failures reach the caller.
  void Start();
  // The window's close: saves the settings and asks the application to end; a failed save
  // is shown and the window stays.
  void Close();

  // A split or merge is running now.
  bool Running() const { return operations_ > 0; }
  // What it is, in a line that says whether it splits or joins and names the file it splits
  // or writes ("Split of "report.pdf"", "Merge into "report.pdf""); empty when none runs.
  const std::string& RunningWhat() const { return runningWhat_; }
  // Ends the running split or merge at its next chunk, the round trip kept.
  void RequestStop();
  // Asks the user whether to stop the running split or merge.
  bool ConfirmStop();

  // A request handed over by a later start. It runs after the operation in progress, as if
  // this copy had been started with it; `reply` gets the exit status it would have given
  // on its own (or kRequestNotTaken), unless this copy ends first.
  // `waiting` tells whether the start still waits; one that has gone before its request
  // starts is dropped (a request that has started completes).
  // `tell` takes its messages, which go back to that start (in the window they are also
  // shown here, where the user is looking); `report`, where given, its files' progress and
  // the files written, which that start shows as it would its own.
  void Receive(Request request, std::function<void(int)> reply, std::function<bool()> waiting = {},
               std::function<void(const std::string&)> tell = {},
               std::shared_ptr<OperationReport> report = nullptr);
  // Runs every queued request now, unless an operation or a save is in progress; true when
  // it could.
  bool RunQueuedRequestsIfIdle();

  // Runs a handler; a failure is shown in the error box instead of leaving it. OK goes on,
  // Cancel ends the process with the failure's status.
  void Guarded(const std::function<void()>& handler);

  // The window showing this model, or none (the command line).
  void SetView(FormView* view) { view_ = view; }
  // What handles waiting events between parts: the window's, or the command line's.
  void SetPendingEvents(PendingEvents* events) { events_ = events; }
  // The window goes.
  void DetachView();

  // Where a window shows, each job runs on a thread of its own (so that the window answers,
  // and what it opens meanwhile holds nothing up); without one, on this thread.
  // Brings what the running job did since the last look to the window (its progress, the
  // files it wrote) and, once it has ended, ends it here; false once no job runs.
  bool PollJob();
  // The job on its own thread has ended, and PollJob will end it here.
  bool JobFinished() const { return background_ && background_->Finished(); }
  // For tests: runs on the job's thread each time it asks whether to stop.
  std::function<void()> OnWorkerPause;

  // The host of a job run on this thread.
  void SetProgressPosition(int p) override;
  void ProcessPendingEvents() override;
  void PartProgress(int from, int to, int64_t copied, int64_t total) override;
  void BytesDone(int64_t done, int64_t total) override;
  bool StopRequested() override { return stopRequested_; }
  void Created(const std::string& file) override;

  // What Execute does on each page, which the pages are drawn from.
  const SplitPlan& splitPlan() const { return splitPlan_; }
  const MergePlan& mergePlan() const { return mergePlan_; }
  const std::string& fileToSplit() const { return splitPlan_.source; }
  std::optional<int64_t> fileSize() const { return splitPlan_.sourceSize; }
  int64_t splitSize() const { return splitPlan_.partSize; }
  const std::string& fileToMerge() const { return FileToMerge; }
  std::optional<int64_t> defaultSplitSize() const { return DefaultSplitSize; }

 private:
  bool Visible() const { return view_ && view_->Visible(); }
  // The events waiting now, however recently a job let them through.
  void ServeEvents();
  // Execute is enabled on the Split and Merge pages while no job runs.
  void ShowExecuteEnabled();
  // The pages' plans take their place, and their fields are drawn from them.
  void ShowSplitPlan(const SplitPlan& plan);
  void ShowMergePlan(const MergePlan& plan);
  // The Split page takes a dropped or typed file, as the other operation's fields go.
  void TakeDroppedFileToSplit(const std::string& path);
  void RunDefaultOperation();
  enum class Outcome { Done, Refused };
  using OperationEnded = std::function<void(Outcome, std::exception_ptr)>;
  using JobEnded = std::function<void(std::exception_ptr)>;
  // One file of the default operation or of an explicit one (`asked`, which checks its
  // file first and adds its options: the size or number of parts, the output, a checksum
  // file, a question before a merge replaces a file). `made` holds the outputs the request
  // made so far, which no later file of it may write again. `then` is told how it ended,
  // at once or once its job has; what fails before any job starts is thrown.
  void RunOperation(Operation operation, const std::string& file, const Request* asked,
                    std::set<std::string>* made, const OperationEnded& then);
  // Each file of an explicit or handed-over request in turn; a failure is shown in the
  // error box and the next file follows (OK), or the process ends (Cancel). `finished` gets
  // the request's exit status once its last file has ended.
  struct RequestRun;
  void RunRequest(const Request& request, std::function<void(int)> reply, OperationReport* report,
                  std::function<void(const std::string&)> tell, std::function<bool()> waiting,
                  std::function<void(int)> finished);
  void StepRequest(const std::shared_ptr<RequestRun>& run);
  // A file of it has ended; false where the process is to end now.
  bool FileEnded(RequestRun& run, Outcome outcome, const std::exception_ptr& failure);
  // The model's messages, failures and questions while a request runs: told to the start
  // that handed it over where there is one, shown here where the window is.
  void Tell(const std::string& text);
  bool TellFailure(const std::string& message);
  bool Ask(const std::string& question);
  // In command-line mode: every handed-over request before the program ends.
  void RunQueuedRequests();
  void RunNextRequest();
  std::optional<std::string> ExecuteOpenDialog();
  // With `joinScripts`, the scripts that join the run without Quarvel follow the parts.
  void SplitFile(const std::string& source, int64_t splitSize, SplitOptions options, JobEnded then,
                 bool joinScripts = false);
  void MergeFiles(const std::string& firstPart, const std::string& output, int umask,
                  JobEnded then);
  void RepairRun(const std::string& firstPart, int umask, JobEnded then);
  // `then` learns whether the run is whole and proved so.
  void CheckRun(const std::string& firstPart, std::function<void(bool, std::exception_ptr)> then);
  // What a merge or repair told, once it has ended: a line each where no window shows it.
  void TellAll(const std::vector<std::string>& texts);
  // The same, but for a request that asked for failures only.
  void TellNotices(const std::vector<std::string>& texts);

  // A job: what it is, in a line; the engine's work; what it came to once the work went
  // well (done false for a check that found the run not whole); and what follows, on this
  // thread, given the failure it ended with, if any.
  struct JobEnd {
    bool done = true;
    std::string outcome;  // said where the bar is; empty: "<what> done"
    std::string folder;   // where it wrote, for the notification
  };
  struct Job {
    std::string what;
    JobWork work;
    std::function<JobEnd(const JobResult&)> outcome;
    std::function<void(const JobResult&, std::exception_ptr)> then;
  };
  void RunJob(Job job);
  void JobBegins(const std::string& what);
  void EndJob(Job& job, const JobResult& result, const std::exception_ptr& failure);
  std::unique_ptr<BackgroundJob> background_;  // the job running on its own thread
  Job backgroundSpec_;
  std::chrono::steady_clock::time_point jobStarted_{};

  struct PendingRequest {
    Request request;
    std::function<void(int)> reply;
    std::function<bool()> waiting;
    std::function<void(const std::string&)> tell;
    std::shared_ptr<OperationReport> report;
  };
  std::deque<PendingRequest> queue_;
  int busy_ = 0;        // requests, jobs and saves in progress, which queued requests wait for
  int operations_ = 0;  // jobs in progress
  std::atomic<bool> stopRequested_{false};
  std::string runningWhat_;

  Desktop& desktop_;
  WindowSetup setup_;
  FormView* view_ = nullptr;
  PendingEvents* events_ = nullptr;
  static constexpr auto kEventsEvery = std::chrono::milliseconds(10);
  std::chrono::steady_clock::time_point eventsServed_{};
  OperationReport* report_ = nullptr;             // of the request running now, if it has one
  std::function<void(const std::string&)> tell_;  // of the handed-over request running now
  std::function<bool()> waiting_;                 // whether its start still waits for it
  int requestUmask_ = -1;      // of the start whose request runs now, where not this copy's
  bool quietRequest_ = false;  // -q: what an operation tells is not said, only its failure

  SplitPlan splitPlan_;
  MergePlan mergePlan_;
  // What the pages remember besides: the last file the Split page took (a cancelled open
  // dialog takes it again, as it was chosen) and the last first part chosen or dropped.
  std::string FileToSplit;
  std::string FileToMerge;
  std::optional<int64_t> DefaultSplitSize;  // none while its text reads as no size
};

}  // namespace quarvel
