// SPDX-License-Identifier: MIT
// The main window's widgets: the view of FormModel, which keeps the state and the handlers.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <QToolButton>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "form/formmodel.h"
#include "window/controls.h"

class QPushButton;
class QTimer;

namespace quarvel {

// The window: a view of the model, whose handlers its controls raise.
class MainWindow : public QWidget, public FormView {
  Q_OBJECT

 public:
  // A window over the program's model, which outlives it.
  explicit MainWindow(FormModel& model);
  ~MainWindow() override;

  FormModel& Model;

  PageTabs* Notebook;
  QWidget* PageSplit;
  QWidget* PageMerge;
  QWidget* PageConfig;
  QWidget* PageAbout;
  LabeledLineEdit* LabeledEditFileToSplit;
  QPushButton* ButtonFileToSplitOpen;
  LabeledLineEdit* LabeledEditOutputFile;
  QLabel* LabelNumberOfPartsSplit;
  LabeledLineEdit* LabeledEditSplitSize;
  NumberSpinBox* SpinEditNumberOfParts;
  LabeledLineEdit* LabeledEditFileToMerge;
  QPushButton* ButtonFileToMergeOpen;
  LabeledLineEdit* LabeledEditMergedOutputFile;
  RadioButtonGroup* RadioGroup;
  QLabel* Label1;
  QLineEdit* EditDefaultSplitSize;
  // The choices every split takes: part names, checksum file, recovery slices.
  QPushButton* ButtonOutputFolder;
  QToolButton* ButtonSizePresets;
  QLabel* LabelPartNames;
  QComboBox* ComboPartNames;
  QLabel* LabelChecksumFile;
  QComboBox* ComboChecksumFile;
  QLabel* LabelRecovery;
  QSpinBox* SpinRecovery;
  // Built once the window has shown (BuildAboutPage), or when its page is chosen first.
  QLabel* Image1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label4 = nullptr;
  LinkLabel* LabelUpdate = nullptr;
  QPushButton* ButtonExecute;
  OperationProgressBar* ProgressBar;

  // Shows the window, centred, over a model that has started already.
  void ShowStarted();
  void BuildAboutPage();

  bool Visible() const override { return isVisible(); }
  // Draws the bar's way through a long part.
  void PartProgress(int from, int to, int64_t copied, int64_t total) override;
  void OperationRuns(bool running) override;
  void OperationEnded(const std::string& summary, const std::string& body,
                      const std::string& folder, bool done, double seconds) override;
  // A job at least this long ends with a notification, through OnNotify.
  double NotifyAfterSeconds = 10;
  std::function<void(const std::string& summary, const std::string& body,
                     const std::string& folder)>
      OnNotify;
  void Raise() override;
  void ScheduleQueuedRequests() override;
  void WatchJob() override;
  void WakeForJob() override;
  // How often the window looks at a running job.
  std::chrono::milliseconds PollInterval{50};
  std::function<void()> OnPoll;  // for tests: runs after each look

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildControls();
  void GiveMnemonics();
  void AttachToModel();
  void Centre();
  void NameForAssistiveTechnology();
  // Connects a control's signal to a handler of the model, entered through Guarded.
  template <class Control, class Signal>
  void Bind(Control* control, Signal signal, void (FormModel::*handler)()) {
    FormModel* const model = &Model;
    connect(control, signal, this,
            [model, handler] { model->Guarded([model, handler] { (model->*handler)(); }); });
  }
  void RunQueuedRequestsWhenIdle();
  void PollJob();

  bool closeWhenStopped_ = false;
  bool enterReadTheFile_ = false;
  QString executeCaption_, stopCaption_;  // with their mnemonics  // the Enter under way read a
                                          // typed path: it runs nothing
  QTimer* jobTimer_;
  int jobLoopLevel_ = 0;       // of the loop the job started from
  int wakeFds_[2] = {-1, -1};  // a job that ended writes a byte in [1]
};

}  // namespace quarvel
