// SPDX-License-Identifier: MIT
// The main window: its controls are the model of the split or merge being prepared, and its
// handlers carry every user action.
#pragma once

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controls.h"
#include "desktop.h"
#include "request.h"
#include "settingsstore.h"
#include "splitmerge.h"

class QPushButton;

namespace quarvel {

enum TWindowState { wsNormal, wsMinimized };

// While `holding` (a pause inside a part), takes input and close requests to the program's
// windows out of the way and keeps them, in order, until Release posts them again.
class HeldInput : public QObject {
  Q_OBJECT
 public:
  bool holding = false;
  void Release();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Held {
    QPointer<QObject> receiver;
    std::unique_ptr<QEvent> event;
  };
  std::vector<Held> held_;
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

class TFormPrincipal : public QWidget, public SplitMergeHost {
  Q_OBJECT
 public:
  TFormPrincipal(Desktop& desktop, WindowSetup setup);
  ~TFormPrincipal() override;

  TNotebook* Notebook;
  QWidget* PageSplit;
  QWidget* PageMerge;
  QWidget* PageConfig;
  QWidget* PageAbout;
  TLabeledEdit* LabeledEditFileToSplit;
  QPushButton* ButtonFileToSplitOpen;
  TLabeledEdit* LabeledEditOutputFile;
  QLabel* LabelNumberOfPartsSplit;
  TLabeledEdit* LabeledEditSplitSize;
  TSpinEdit* SpinEditNumberOfParts;
  TLabeledEdit* LabeledEditFileToMerge;
  QPushButton* ButtonFileToMergeOpen;
  TLabeledEdit* LabeledEditMergedOutputFile;
  TRadioGroup* RadioGroup;
  QLabel* Label1;
  QLineEdit* EditDefaultSplitSize;
  QLabel* Image1;
  QLabel* Label2;
  QLabel* Label4;
  TClickLabel* LabelUpdate;
  QPushButton* ButtonExecute;
  TProgressBar* ProgressBar;
  TOpenDialog OpenDialog;
  SettingsStore XMLPropStorage;

  void FormCreate(QObject* Sender);
  void FormDropFiles(QObject* Sender, const std::vector<std::string>& FileNames);
  void ButtonFileToSplitOpenClick(QObject* Sender);
  void ButtonFileToMergeOpenClick(QObject* Sender);
  void SpinEditNumberOfPartsChange(QObject* Sender);
  void NotebookPageChanged(QObject* Sender);
  void ButtonExecuteClick(QObject* Sender);
  void LabelUpdateClick(QObject* Sender);
  void XMLPropStorageRestoreProperties(QObject* Sender);
  void XMLPropStorageSavingProperties(QObject* Sender);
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

  // A request handed over by a later start. It runs after the operation in progress, as if
  // this copy had been started with it; `reply` gets the exit status it would have given
  // on its own (or kRequestNotTaken), unless this copy ends first.
  void Receive(Request request, std::function<void(int)> reply);
  // Centres the window, restores the settings (which may run the default operation) and
  // only then shows it, when its state is normal. Failures reach the caller.
  void ShowFirstTime();

  // Runs a handler; a failure is shown in the error box instead of leaving it. OK goes on,
  // Cancel ends the process.
  void Guarded(const std::function<void()>& handler);

  int32_t NumberOfParts() override;
  int ProgressPosition() override;
  void SetProgressPosition(int p) override;
  void ProcessPendingEvents() override;
  // Draws the bar's way through a long part and lets the window repaint, at most once per
  // PauseInterval; no handler runs from here.
  void PartProgress(int from, int to, int64_t copied, int64_t total) override;
  std::chrono::milliseconds PauseInterval{100};
  std::function<void()> OnPause;  // for tests: runs at the end of each such pause

  const std::string& fileToSplit() const { return FileToSplit; }
  const std::string& fileSizeText() const { return FileSizeText; }
  const std::string& fileToMerge() const { return FileToMerge; }
  int64_t splitSize() const { return SplitSize; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildControls();
  void NameForAssistiveTechnology();
  // Connects a control's signal to a handler, entered through Guarded with the control as
  // its sender.
  template <class Control, class Signal>
  void Bind(Control* control, Signal signal, void (TFormPrincipal::*handler)(QObject*)) {
    connect(control, signal, this, [this, control, handler] {
      Guarded([this, control, handler] { (this->*handler)(control); });
    });
  }
  // The pairing of a dropped or command-line file: the default split size D shown as it
  // is, with the number of parts that D gives for the file.
  void ShowDefaultSplitSizeWithItsParts();
  void RunDefaultOperation();
  // The default operation's steps for one file: 0 split, 1 merge. False for any other
  // operation, which does nothing.
  bool RunOperation(int operation, const std::string& file);
  // Each file of an explicit or handed-over request in turn; a failure is shown in the
  // error box and the next file follows (OK), or the process ends (Cancel).
  int RunRequest(const Request& request, const std::function<void(int)>& reply);
  // Handed-over requests: in command-line mode all of them before the program ends; in
  // the window, once nothing else runs.
  void RunQueuedRequests();
  void RunQueuedRequestsWhenIdle();
  void RunNextRequest();
  std::optional<std::string> ExecuteOpenDialog();
  void SplitFile(const std::string& source, int32_t splitSize);
  void MergeFiles(const std::string& firstPart, const std::string& output);
  std::string DefaultSplitSizeText() const;

  struct PendingRequest {
    Request request;
    std::function<void(int)> reply;
  };
  std::deque<PendingRequest> queue_;
  int busy_ = 0;  // operations and saves in progress, which queued requests wait for
  int operations_ = 0;  // splits and merges in progress, for the busy cursor
  HeldInput heldInput_;
  std::vector<std::vector<std::string>> heldDrops_;
  std::chrono::steady_clock::time_point lastPause_{};

  Desktop& desktop_;
  WindowSetup setup_;
  std::string FileToSplit;
  std::string FileSizeText;
  std::string FileToMerge;
  int64_t SplitSize = 0;
};

}  // namespace quarvel
