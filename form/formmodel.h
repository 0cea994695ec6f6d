// SPDX-License-Identifier: MIT
// The main window without its widgets: the state its controls hold, its handlers and its
// start-up. A split or merge from the command line runs here with no toolkit loaded at all;
// the widgets, when a window is shown, are only a view of this.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/splitmerge.h"
#include "form/desktop.h"
#include "form/request.h"
#include "settings/settingsstore.h"

namespace quarvel {

enum TWindowState { wsNormal, wsMinimized };

// A control's state. Until a window shows it the value lives here; once a widget is
// attached the widget holds it (the user changes it there) and this reads and writes it
// through. A value set from here never raises the widget's change handler.
template <class T>
class Field {
 public:
  explicit Field(T initial = T()) : value_(std::move(initial)) {}
  T Get() const { return get_ ? get_() : value_; }
  void Set(const T& value) {
    value_ = value;
    if (set_) set_(value);
  }
  void Attach(std::function<T()> get, std::function<void(const T&)> set) {
    set(Get());
    get_ = std::move(get);
    set_ = std::move(set);
  }
  // Takes the value back from the widget, which is about to go.
  void Detach() {
    value_ = Get();
    get_ = nullptr;
    set_ = nullptr;
  }

 private:
  T value_;
  std::function<T()> get_;
  std::function<void(const T&)> set_;
};

struct TextField : Field<std::string> {
  std::string Text() const { return Get(); }
  void SetText(const std::string& text) { Set(text); }
};

// A whole number from Minimum to Maximum; whatever is set is clamped into that range.
struct SpinField : Field<int32_t> {
  static constexpr int32_t Minimum = 1;
  static constexpr int32_t Maximum = 1000;
  SpinField() : Field<int32_t>(Minimum) {}
  int32_t Value() const { return Get(); }
  void SetValue(int64_t value);
  Field<bool> Enabled{true};
};

// The default operation: Split, Merge or None; -1 selects none of them.
struct RadioField : Field<int> {
  static constexpr int Count = 3;
  int ItemIndex() const { return Get(); }
  // Fails with "TRadioGroup Index %d out of bounds 0-3" outside -1 .. 2.
  void SetItemIndex(int index);
};

// The four pages, by index; set from here it never raises NotebookPageChanged.
struct PagesField : Field<int> {
  static constexpr const char* Captions[] = {"Split", "Merge", "Configurations", "About"};
  int PageIndex() const { return Get(); }
  void SetPageIndex(int index) { Set(index); }
  std::string ActivePageCaption() const;
};

// 0 .. 100, whatever is set.
struct ProgressField : Field<int> {
  int Position() const { return Get(); }
  void SetPosition(int position);
};

// Where what waits is handled between two parts: the window's events, or, without a window,
// the requests of later starts.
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
  // Draws the way through a long part; no handler may run from here.
  virtual void PartProgress(int from, int to, int64_t copied, int64_t total) = 0;
  // The outermost split or merge starts (true) or ends (false).
  virtual void OperationRuns(bool running) = 0;
  // Brings the window to the front after it took a file from a later start.
  virtual void Raise() = 0;
  // Has RunQueuedRequestsIfIdle called until it could run them.
  virtual void ScheduleQueuedRequests() = 0;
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
struct TOpenDialog {
  std::string FileName;
  std::string InitialDir;
};

class FormModel : public SplitMergeHost {
 public:
  FormModel(Desktop& desktop, WindowSetup setup);
  ~FormModel() override;
  FormModel(const FormModel&) = delete;
  FormModel& operator=(const FormModel&) = delete;

  PagesField Notebook;
  TextField LabeledEditFileToSplit;
  TextField LabeledEditOutputFile;
  TextField LabeledEditSplitSize;
  SpinField SpinEditNumberOfParts;
  TextField LabeledEditFileToMerge;
  TextField LabeledEditMergedOutputFile;
  RadioField RadioGroup;
  TextField EditDefaultSplitSize;
  Field<bool> ButtonExecuteEnabled{true};
  ProgressField ProgressBar;
  TOpenDialog OpenDialog;
  SettingsStore XMLPropStorage;

  void FormCreate();
  void FormDropFiles(const std::vector<std::string>& FileNames);
  void ButtonFileToSplitOpenClick();
  void ButtonFileToMergeOpenClick();
  void SpinEditNumberOfPartsChange();
  void NotebookPageChanged();
  void ButtonExecuteClick();
  void LabelUpdateClick();
  void XMLPropStorageRestoreProperties();
  void XMLPropStorageSavingProperties();
  // Reads the size of the file into FileSizeText; any failure leaves it as it was.
  void ReadFileSizeText(const std::string& path);

  // Start-up: what the command line asks (the bare form: the stored default operation on
  // its first file), the state the first show will use, and how the window asks the
  // application to end. ExitStatus is that of explicit operations: 217 once a failure was
  // answered OK.
  Request CommandLine;
  TWindowState WindowState = wsMinimized;
  std::function<void()> RequestTermination;
  int ExitStatus = 0;
  // Told what the command line's own operations do (not those handed over); none: nothing.
  OperationReport* Report = nullptr;

  // Restores the settings, which may run the command line's operation; the window is to be
  // shown afterwards when WindowState is wsNormal. Failures reach the caller.
  void Start();
  // The window's close: saves the settings and asks the application to end; a failed save
  // is shown and the window stays.
  void Close();

  // A request handed over by a later start. It runs after the operation in progress, as if
  // this copy had been started with it; `reply` gets the exit status it would have given
  // on its own (or kRequestNotTaken), unless this copy ends first.
  // `waiting` tells whether the start still waits; one that has gone before its request
  // starts is dropped (a request that has started completes).
  // `tell` takes its messages, which go back to that start (in the window they are also
  // shown here, where the user is looking).
  void Receive(Request request, std::function<void(int)> reply, std::function<bool()> waiting = {},
               std::function<void(const std::string&)> tell = {});
  // Runs every queued request now, unless an operation or a save is in progress; true when
  // it could.
  bool RunQueuedRequestsIfIdle();

  // Runs a handler; a failure is shown in the error box instead of leaving it. OK goes on,
  // Cancel ends the process.
  void Guarded(const std::function<void()>& handler);

  // The window showing this model, or none (the command line).
  void SetView(FormView* view) { view_ = view; }
  // What handles waiting events between parts: the window's, or the command line's.
  void SetPendingEvents(PendingEvents* events) { events_ = events; }
  // The window goes: its controls' state stays here.
  void DetachView();

  int32_t NumberOfParts() override;
  int ProgressPosition() override;
  void SetProgressPosition(int p) override;
  void ProcessPendingEvents() override;
  void PartProgress(int from, int to, int64_t copied, int64_t total) override;
  void BytesDone(int64_t done, int64_t total) override;

  const std::string& fileToSplit() const { return FileToSplit; }
  const std::string& fileSizeText() const { return FileSizeText; }
  const std::string& fileToMerge() const { return FileToMerge; }
  int64_t splitSize() const { return SplitSize; }

 private:
  bool Visible() const { return view_ && view_->Visible(); }
  // The pairing of a dropped or command-line file: the default split size D shown as it
  // is, with the number of parts that D gives for the file.
  void ShowDefaultSplitSizeWithItsParts();
  void RunDefaultOperation();
  // The default operation's steps for one file: 0 split, 1 merge. False for any other
  // operation, which does nothing. An explicit operation (`asked`) checks its file first and
  // adds its options: the size or number of parts, the output, a checksum file, a question
  // before a merge replaces a file.
  bool RunOperation(int operation, const std::string& file, const Request* asked = nullptr,
                    OperationReport* report = nullptr);
  // Each file of an explicit or handed-over request in turn; a failure is shown in the
  // error box and the next file follows (OK), or the process ends (Cancel).
  int RunRequest(const Request& request, const std::function<void(int)>& reply,
                 OperationReport* report = nullptr,
                 const std::function<void(const std::string&)>& tell = {});
  // The model's messages, failures and questions while a request runs: told to the start
  // that handed it over where there is one, shown here where the window is.
  void Tell(const std::string& text);
  bool TellFailure(const std::string& message);
  bool Ask(const std::string& question);
  // In command-line mode: every handed-over request before the program ends.
  void RunQueuedRequests();
  void RunNextRequest();
  std::optional<std::string> ExecuteOpenDialog();
  void SplitFile(const std::string& source, int64_t splitSize, SplitOptions options = {});
  void MergeFiles(const std::string& firstPart, const std::string& output,
                  OperationReport* report = nullptr, int umask = -1);

  class PageScope;
  struct PendingRequest {
    Request request;
    std::function<void(int)> reply;
    std::function<bool()> waiting;
    std::function<void(const std::string&)> tell;
  };
  std::deque<PendingRequest> queue_;
  int busy_ = 0;        // operations and saves in progress, which queued requests wait for
  int operations_ = 0;  // splits and merges in progress

  Desktop& desktop_;
  WindowSetup setup_;
  FormView* view_ = nullptr;
  PendingEvents* events_ = nullptr;
  OperationReport* report_ = nullptr;             // of the request running now, if it has one
  std::function<void(const std::string&)> tell_;  // of the handed-over request running now
  int requestUmask_ = -1;  // of the start whose request runs now, where not this copy's
  std::string FileToSplit;
  std::string FileSizeText;
  std::string FileToMerge;
  int64_t SplitSize = 0;
};

}  // namespace quarvel
