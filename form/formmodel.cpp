// SPDX-License-Identifier: MIT
#include "form/formmodel.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/naming.h"
#include "form/messages.h"

namespace quarvel {
namespace {

// Counts an operation or save in progress for as long as it runs, however it ends.
class CountScope {
 public:
  explicit CountScope(int& count) : count_(count) { ++count_; }
  ~CountScope() { --count_; }
  CountScope(const CountScope&) = delete;
  CountScope& operator=(const CountScope&) = delete;

 private:
  int& count_;
};

}  // namespace

// What a handed-over request changes on the pages while it runs, put back however it ends.
class FormModel::PageScope {
 public:
  PageScope(FormModel& model, bool keep) : model_(model), keep_(keep) {
    if (!keep_) return;
    splitSize_ = model.LabeledEditSplitSize.Text();
    parts_ = model.SpinEditNumberOfParts.Value();
    fileSizeText_ = model.FileSizeText;
    fileToMerge_ = model.FileToMerge;
  }
  ~PageScope() {
    if (!keep_) return;
    model_.LabeledEditSplitSize.SetText(splitSize_);
    model_.SpinEditNumberOfParts.SetValue(parts_);
    model_.FileSizeText = fileSizeText_;
    model_.FileToMerge = fileToMerge_;
  }
  PageScope(const PageScope&) = delete;
  PageScope& operator=(const PageScope&) = delete;

 private:
  FormModel& model_;
  bool keep_;
  std::string splitSize_, fileSizeText_, fileToMerge_;
  int32_t parts_ = 1;
};

namespace {

// Points the model's report at a request's own for as long as it runs, however it ends.
class ReportScope {
 public:
  ReportScope(OperationReport*& slot, OperationReport* report) : slot_(slot), saved_(slot) {
    slot_ = report;
  }
  ~ReportScope() { slot_ = saved_; }
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;

 private:
  OperationReport*& slot_;
  OperationReport* saved_;
};

// Tells the view while the outermost split or merge runs, however it ends.
class OperationScope {
 public:
  OperationScope(FormView* view, int& count) : view_(view), count_(count) {
    if (count_++ == 0 && view_) view_->OperationRuns(true);
  }
  ~OperationScope() {
    if (--count_ == 0 && view_) view_->OperationRuns(false);
  }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  FormView* view_;
  int& count_;
};

}  // namespace

void SpinField::SetValue(int64_t value) {
  Set(static_cast<int32_t>(std::clamp<int64_t>(value, Minimum, Maximum)));
}

void RadioField::SetItemIndex(int index) {
  if (index < -1 || index >= Count) {
    throw ItemIndexOutOfBounds(index, Count);
  }
  Set(index);
}

std::string PagesField::ActivePageCaption() const {
  const int index = PageIndex();
  return index >= 0 && index < static_cast<int>(std::size(Captions)) ? Captions[index] : "";
}

void ProgressField::SetPosition(int position) { Set(std::clamp(position, 0, 100)); }

FormModel::FormModel(Desktop& desktop, WindowSetup setup)
    : XMLPropStorage(setup.settings), desktop_(desktop), setup_(std::move(setup)) {
  SpinEditNumberOfParts.Enabled.Set(false);
  RadioGroup.SetItemIndex(1);
  XMLPropStorage.OnRestoreProperties = [this] { XMLPropStorageRestoreProperties(); };
  XMLPropStorage.OnSavingProperties = [this] { XMLPropStorageSavingProperties(); };
  if (setup_.loadNotification) setup_.loadNotification();
  FormCreate();
}

FormModel::~FormModel() = default;

void FormModel::DetachView() {
  const auto detach = [](auto&... fields) { (fields.Detach(), ...); };
  detach(Notebook, LabeledEditFileToSplit, LabeledEditOutputFile, LabeledEditSplitSize,
         SpinEditNumberOfParts, SpinEditNumberOfParts.Enabled, LabeledEditFileToMerge,
         LabeledEditMergedOutputFile, RadioGroup, EditDefaultSplitSize, ButtonExecuteEnabled,
         ProgressBar);
  view_ = nullptr;
  events_ = nullptr;
}

void FormModel::Guarded(const std::function<void()>& handler) {
  std::string message;
  try {
    handler();
    return;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = kUnknownFailure;
  }
  if (!desktop_.ShowError(message)) desktop_.EndProcess(kStatusDone);
}

void FormModel::ShowDefaultSplitSizeWithItsParts() {
  LabeledEditSplitSize.SetText(EditDefaultSplitSize.Text());
  const int64_t defaultSplitSize = ParseInt64(EditDefaultSplitSize.Text());
  const int64_t fileSize = ParseInt64(FileSizeText);
  // Set by the program, so the split-size field keeps D rather than being recomputed.
  SpinEditNumberOfParts.SetValue(Low32(NumberOfPartsFor(fileSize, defaultSplitSize)));
}

void FormModel::ReadFileSizeText(const std::string& path) {
  try {
    FileSizeText = FormatInt64(ReadFileSize(path));
  } catch (const Failure&) {
    // The size stays what it was; the handlers that need it will say so.
  }
}

void FormModel::FormCreate() {
  FileToSplit.clear();
  FileSizeText.clear();
  FileToMerge.clear();
}

std::optional<std::string> FormModel::ExecuteOpenDialog() {
  const std::optional<std::string> chosen =
      desktop_.OpenFile({kOpenDialogTitle, kOpenDialogFilterName, kOpenDialogFilter,
                         OpenDialog.InitialDir, OpenDialog.FileName});
  OpenDialog.FileName = chosen.value_or(std::string());
  if (!DirectoryOf(OpenDialog.FileName).empty())
    OpenDialog.InitialDir = DirectoryOf(OpenDialog.FileName);
  return chosen;
}

void FormModel::ButtonFileToSplitOpenClick() {
  if (const auto chosen = ExecuteOpenDialog()) {
    if (*chosen == setup_.ownExecutable) return;
    ReadFileSizeText(*chosen);
    FileToSplit = *chosen;
  }
  if (!FileSizeText.empty() && !FileToSplit.empty()) {
    LabeledEditSplitSize.SetText(FileSizeText);
    LabeledEditFileToSplit.SetText(FileToSplit);
    LabeledEditOutputFile.SetText(FileNameOf(FileToSplit) + "._1");
  }
  LabeledEditFileToMerge.SetText("");
  LabeledEditMergedOutputFile.SetText("");
  SpinEditNumberOfParts.Enabled.Set(true);
  SpinEditNumberOfParts.SetValue(1);
}

void FormModel::ButtonFileToMergeOpenClick() {
  const auto chosen = ExecuteOpenDialog();
  if (!chosen || !IsFirstPartName(*chosen)) return;
  FileToMerge = *chosen;
  LabeledEditFileToMerge.SetText(FileToMerge);
  LabeledEditMergedOutputFile.SetText(MergedFileName(FileToMerge));
  LabeledEditSplitSize.SetText("");
  LabeledEditFileToSplit.SetText("");
  LabeledEditOutputFile.SetText("");
  SpinEditNumberOfParts.Enabled.Set(false);
}

void FormModel::FormDropFiles(const std::vector<std::string>& FileNames) {
  if (FileNames.empty()) return;
  const std::string& name = FileNames.front();
  const std::string page = Notebook.ActivePageCaption();
  if (page == "Split") {
    SpinEditNumberOfParts.Enabled.Set(true);
    FileToMerge.clear();
    LabeledEditFileToMerge.SetText("");
    LabeledEditMergedOutputFile.SetText("");
    FileToSplit = name;
    LabeledEditFileToSplit.SetText(FileToSplit);
    LabeledEditOutputFile.SetText(FileNameOf(FileToSplit) + "._1");
    ReadFileSizeText(FileToSplit);
    ShowDefaultSplitSizeWithItsParts();
  } else if (page == "Merge") {
    if (!IsFirstPartName(name)) {
      desktop_.ShowMessage(kNoFirstPartDropped);
      return;
    }
    FileToSplit.clear();
    LabeledEditFileToSplit.SetText("");
    LabeledEditOutputFile.SetText("");
    LabeledEditSplitSize.SetText("");
    FileToMerge = name;
    LabeledEditFileToMerge.SetText(FileToMerge);
    LabeledEditMergedOutputFile.SetText(MergedFileName(FileToMerge));
  }
}

void FormModel::SpinEditNumberOfPartsChange() {
  if (LabeledEditSplitSize.Text().empty()) return;
  SplitSize = SplitSizeFor(ParseInt64(FileSizeText), SpinEditNumberOfParts.Value());
  LabeledEditSplitSize.SetText(FormatInt64(SplitSize));
}

void FormModel::NotebookPageChanged() {
  const int index = Notebook.PageIndex();
  ButtonExecuteEnabled.Set(index == 0 || index == 1);
}

void FormModel::ButtonExecuteClick() {
  if (!LabeledEditFileToSplit.Text().empty()) {
    Notebook.SetPageIndex(0);
    if (SpinEditNumberOfParts.Value() == 1) {
      desktop_.ShowMessage(kTooFewParts);
      return;
    }
    const int32_t splitSize = ParseInt32(LabeledEditSplitSize.Text());
    SplitFile(FileToSplit, splitSize);
    ProgressBar.SetPosition(0);
  } else if (!LabeledEditFileToMerge.Text().empty()) {
    Notebook.SetPageIndex(1);
    const std::string firstPart = LabeledEditFileToMerge.Text();
    MergeFiles(firstPart, MergedOutputPath(firstPart, LabeledEditMergedOutputFile.Text()));
    ProgressBar.SetPosition(0);
  }
}

void FormModel::LabelUpdateClick() { desktop_.OpenUrl(setup_.updateUrl); }

void FormModel::XMLPropStorageRestoreProperties() {
  EditDefaultSplitSize.SetText(XMLPropStorage.StoredValues[0].Value);
  RadioGroup.SetItemIndex(ParseInt32(XMLPropStorage.StoredValues[1].Value));
  RunDefaultOperation();
}

void FormModel::XMLPropStorageSavingProperties() {
  ProcessPendingEvents();
  XMLPropStorage.StoredValues[0].Value = EditDefaultSplitSize.Text();
  XMLPropStorage.StoredValues[1].Value = std::to_string(RadioGroup.ItemIndex());
}

void FormModel::Start() { XMLPropStorage.RestoreSettings(); }

void FormModel::Close() {
  bool saved = false;
  const CountScope busy(busy_);
  Guarded([&] {
    XMLPropStorage.SaveSettings();
    saved = true;
  });
  if (saved && RequestTermination) RequestTermination();
}

void FormModel::RunDefaultOperation() {
  const auto terminate = [this] {
    if (RequestTermination) RequestTermination();
  };
  if (CommandLine.operation != RequestedOperation::Default) {
    ExitStatus = RunRequest(CommandLine, {}, Report);
    RunQueuedRequests();
    terminate();
    return;
  }
  const std::string argument =
      CommandLine.files.empty() ? std::string() : CommandLine.files.front();
  if (argument.empty() || !RunOperation(RadioGroup.ItemIndex(), argument)) {
    WindowState = wsNormal;
    return;
  }
  RunQueuedRequests();
  terminate();
}

bool FormModel::RunOperation(int operation, const std::string& file, const Request* asked,
                             OperationReport* report) {
  // An explicit operation says what is wrong with its file in the system's words, before
  // the stored default split size or the merge would say it otherwise.
  if (asked) CheckReadable(file);
  switch (operation) {
    case 0: {
      SplitOptions options;
      int64_t splitSize = 0;
      if (asked) {
        options.checksum = asked->checksum;
        if (!asked->output.empty()) options.partsStem = asked->output + "/" + BaseNameOf(file);
      }
      if (report) options.created = [report](const std::string& name) { report->Created(name); };
      options.umask = requestUmask_;
      if (asked && asked->splitSize > 0) {
        splitSize = asked->splitSize;
        options.parts = 1;
      } else if (asked && asked->parts > 0) {
        // What the window makes for that number of parts.
        const int64_t size = ReadFileSize(file);
        splitSize = size / asked->parts + size % asked->parts;
        options.parts = asked->parts;
      } else {
        ReadFileSizeText(file);
        ShowDefaultSplitSizeWithItsParts();
        splitSize = ParseInt32(LabeledEditSplitSize.Text());
      }
      SplitFile(file, splitSize, std::move(options));
      return true;
    }
    case 1: {
      if (!IsFirstPartName(file)) {
        Tell(kNoFirstPartGiven);
        return true;
      }
      FileToMerge = file;
      std::string output = MergedOutputPath(file, MergedFileName(file));
      if (asked && !asked->output.empty()) {
        struct stat folder {};
        const bool isFolder =
            ::stat(asked->output.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
        output = isFolder ? asked->output + "/" + BaseNameOf(file.substr(0, file.size() - 3))
                          : asked->output;
      }
      struct stat st {};
      if (asked && asked->ask && ::lstat(output.c_str(), &st) == 0 &&
          !Ask(ReplaceQuestion(output))) {
        return true;
      }
      MergeFiles(file, output, report, requestUmask_);
      return true;
    }
    default:
      return false;
  }
}

void FormModel::Tell(const std::string& text) {
  if (tell_) {
    tell_(text);
    if (!Visible()) return;  // said where the start that asked is looking, not here
  }
  desktop_.ShowMessage(text);
}

bool FormModel::TellFailure(const std::string& message) {
  if (tell_) {
    tell_(WithFinalDot(message));
    if (!Visible()) return true;
  }
  return desktop_.ShowError(message);
}

bool FormModel::Ask(const std::string& question) {
  if (tell_ && !Visible()) {
    // Nobody here to ask, as on a terminal without a display.
    tell_(question + " No: there is no display to ask on.");
    return false;
  }
  return desktop_.AskQuestion(question);
}

int FormModel::RunRequest(const Request& request, const std::function<void(int)>& reply,
                          OperationReport* report,
                          const std::function<void(const std::string&)>& tell) {
  // The messages of a handed-over request go back to the start that asked for it.
  const auto saved = tell_;
  tell_ = tell;
  // And its files are made as that start would make them.
  const int savedUmask = requestUmask_;
  requestUmask_ = request.umask;
  struct Restore {
    std::function<void(const std::string&)>& slot;
    std::function<void(const std::string&)> saved;
    int& umask;
    int savedUmask;
    ~Restore() {
      slot = saved;
      umask = savedUmask;
    }
  } restore{tell_, saved, requestUmask_, savedUmask};
  const int operation = request.operation == RequestedOperation::Split   ? 0
                        : request.operation == RequestedOperation::Merge ? 1
                                                                         : RadioGroup.ItemIndex();
  const size_t count = request.operation == RequestedOperation::Default
                           ? std::min<size_t>(request.files.size(), 1)
                           : request.files.size();
  int status = kStatusDone;
  for (size_t i = 0; i < count; ++i) {
    try {
      // A request run in the window is the request's own business: the page the user is
      // preparing shows afterwards what it showed before.
      const PageScope page(*this, Visible());
      // Each file as if the program had been started with it alone: no size of the one
      // before may stand in for a size that cannot be read.
      if (operation == 0) FileSizeText.clear();
      // A handed-over path is read in this copy's folder: only an absolute one means what
      // it meant to the start that sent it.
      if (reply && (request.files[i].empty() || request.files[i][0] != '/')) {
        throw Failure("Unable to open file " + QuotedPath(request.files[i]) +
                      ": a handed-over path must be absolute");
      }
      const Request* asked = request.operation == RequestedOperation::Default ? nullptr : &request;
      if (report) report->Starts(request.files[i]);
      const ReportScope reporting(report_, report);
      RunOperation(operation, request.files[i], asked, report);
      if (report) report->Ends(true);
    } catch (const std::exception& e) {
      if (report) report->Ends(false);
      if (!TellFailure(e.what())) {
        // Ended at once, as Cancel always does; the requester is told so first.
        if (reply) reply(kStatusDone);
        desktop_.EndProcess(kStatusDone);
        return kStatusDone;
      }
      status = kStatusFailed;
    }
    if (Visible()) ProgressBar.SetPosition(0);
  }
  return status;
}

void FormModel::Receive(Request request, std::function<void(int)> reply,
                        std::function<bool()> waiting,
                        std::function<void(const std::string&)> tell) {
  queue_.push_back({std::move(request), std::move(reply), std::move(waiting), std::move(tell)});
  // In command-line mode the operation runs them before it ends.
  if (Visible()) view_->ScheduleQueuedRequests();
}

void FormModel::RunQueuedRequests() {
  ProcessPendingEvents();
  while (!queue_.empty()) {
    RunNextRequest();
    ProcessPendingEvents();
  }
}

bool FormModel::RunQueuedRequestsIfIdle() {
  // Not inside an operation or a save: the request would run in the middle of it.
  if (busy_ > 0) return false;
  while (!queue_.empty()) RunNextRequest();
  return true;
}

void FormModel::RunNextRequest() {
  const PendingRequest next = std::move(queue_.front());
  queue_.pop_front();
  // Taken back by the start that asked (interrupted while it waited): not done at all.
  if (next.waiting && !next.waiting()) return;
  const int operation = RadioGroup.ItemIndex();
  if (next.request.operation != RequestedOperation::Default || operation == 0 || operation == 1) {
    next.reply(RunRequest(next.request, next.reply, nullptr, next.tell));
  } else if (!Visible()) {
    // A bare start with the default operation None wants a window of its own.
    next.reply(kRequestNotTaken);
  } else {
    // Without a default operation a file handed over is what a drop on the Split page is.
    bool done = false;
    Guarded([&] {
      Notebook.SetPageIndex(0);
      NotebookPageChanged();
      if (!next.request.files.empty()) FormDropFiles({next.request.files.front()});
      done = true;
    });
    view_->Raise();
    next.reply(done ? kStatusDone : kStatusFailed);
  }
}

void FormModel::SplitFile(const std::string& source, int64_t splitSize, SplitOptions options) {
  const CountScope busy(busy_);
  const OperationScope running(view_, operations_);
  quarvel::SplitFile(*this, source, splitSize, std::move(options));
}

void FormModel::MergeFiles(const std::string& firstPart, const std::string& output,
                           OperationReport* report, int umask) {
  const CountScope busy(busy_);
  const OperationScope running(view_, operations_);
  quarvel::MergeFiles(
      *this, firstPart, output,
      [report](const std::string& name) {
        if (report) report->Created(name);
      },
      umask);
}

int32_t FormModel::NumberOfParts() { return SpinEditNumberOfParts.Value(); }
int FormModel::ProgressPosition() { return ProgressBar.Position(); }
void FormModel::SetProgressPosition(int p) { ProgressBar.SetPosition(p); }

void FormModel::ProcessPendingEvents() {
  if (events_) events_->ProcessEvents();
}

void FormModel::BytesDone(int64_t done, int64_t total) {
  if (report_) report_->BytesDone(done, total);
}

void FormModel::PartProgress(int from, int to, int64_t copied, int64_t total) {
  if (Visible()) view_->PartProgress(from, to, copied, total);
}

}  // namespace quarvel
