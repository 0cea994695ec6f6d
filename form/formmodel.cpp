// SPDX-License-Identifier: MIT
#include "form/formmodel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <set>
#include <utility>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/runcheck.h"
#include "engine/scoped.h"
#include "form/messages.h"

namespace quarvel {
// While the outermost split or merge runs: the view knows, and a stop asked for it ends it
// alone, not the one after.
class FormModel::OperationScope {
 public:
  OperationScope(FormModel& model, std::string what)
      : model_(model), what_(std::move(what)), started_(std::chrono::steady_clock::now()) {
    if (model_.operations_++ > 0) return;
    model_.stopRequested_ = false;
    model_.runningWhat_ = what_;
    model_.JobOutcome.Set("");
    // One at a time: Execute becomes Stop for this one, on every page.
    model_.ButtonExecuteStops.Set(true);
    model_.ShowExecuteEnabled();
    if (model_.view_) model_.view_->OperationRuns(true);
  }
  // Done: what it came to, and the folder it wrote in, where there is more to say than that
  // it was done.
  void Done(std::string outcome = {}, std::string folder = {}) {
    done_ = true;
    outcome_ = std::move(outcome);
    folder_ = std::move(folder);
  }
  void Stopped() { stopped_ = true; }
  ~OperationScope() {
    if (--model_.operations_ > 0) return;
    model_.stopRequested_ = false;
    model_.runningWhat_.clear();
    model_.ButtonExecuteStops.Set(false);
    model_.ShowExecuteEnabled();
    const std::string summary = Fill(done_ ? Tr("{0} done") : Tr("{0} not done"), {what_});
    const std::string said = !done_             ? (stopped_ ? Tr("Stopped") : Tr("Not done"))
                             : outcome_.empty() ? summary
                                                : outcome_;
    if (model_.view_) model_.view_->OperationRuns(false);
    model_.JobOutcome.Set(said);
    if (!model_.view_) return;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
    model_.view_->OperationEnded(summary, folder_.empty() ? said : said + "\n" + folder_,
                                 done_ ? folder_ : "", done_, took.count());
  }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  FormModel& model_;
  std::string what_, outcome_, folder_;
  std::chrono::steady_clock::time_point started_;
  bool done_ = false, stopped_ = false;
};

void SpinField::SetValue(int64_t value) {
  Set(static_cast<int32_t>(std::clamp<int64_t>(value, Minimum, Maximum)));
}

void RadioField::SetItemIndex(int index) {
  if (index < -1 || index >= Count) {
    throw ItemIndexOutOfBounds(index, Count);
  }
  Set(index);
}

Operation RadioField::Selected() const {
  const int index = ItemIndex();
  return index == 0 ? Operation::Split : index == 1 ? Operation::Merge : Operation::None;
}

void ProgressField::SetPosition(int position) { Set(std::clamp(position, 0, 100)); }

FormModel::FormModel(Desktop& desktop, WindowSetup setup)
    : XMLPropStorage(setup.settings), desktop_(desktop), setup_(std::move(setup)) {
  SpinEditNumberOfParts.Enabled.Set(false);
  RadioGroup.SetItemIndex(1);
  XMLPropStorage.OnSavingProperties = [this] { XMLPropStorageSavingProperties(); };
  if (setup_.loadNotification) setup_.loadNotification();
  FormCreate();
}

FormModel::~FormModel() = default;

void FormModel::DetachView() {
  const auto detach = [](auto&... fields) { (fields.Detach(), ...); };
  detach(Notebook, LabeledEditFileToSplit, LabeledEditOutputFile, LabeledEditSplitSize,
         SpinEditNumberOfParts, SpinEditNumberOfParts.Enabled, LabeledEditFileToMerge,
         LabeledEditMergedOutputFile, RadioGroup, EditDefaultSplitSize, DefaultSplitSizeProblem,
         ButtonExecuteEnabled, ButtonExecuteStops, ProgressBar, ComboPartNames, ComboChecksumFile,
         SpinRecovery, JobOutcome);
  view_ = nullptr;
  events_ = nullptr;
}

void FormModel::Guarded(const std::function<void()>& handler) {
  std::string message;
  try {
    handler();
    return;
  } catch (const Stopped&) {
    return;  // the user asked for it, and knows
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = Tr(kUnknownFailure);
  }
  // Cancel ends the program at once; what it leaves undone is no success.
  if (!desktop_.ShowError(message)) desktop_.EndProcess(kStatusFailed);
}

int64_t FormModel::DefaultSplitSizeOrFail() const {
  if (!DefaultSplitSize) throw Failure(DefaultSplitSizeProblem.Text());
  return *DefaultSplitSize;
}

void FormModel::FormCreate() {
  FileToSplit.clear();
  FileSize.reset();
  FileToMerge.clear();
}

std::optional<std::string> FormModel::ExecuteOpenDialog() {
  const std::optional<std::string> chosen =
      desktop_.OpenFile({Tr(kOpenDialogTitle), Tr(kOpenDialogFilterName), kOpenDialogFilter,
                         OpenDialog.InitialDir, OpenDialog.FileName});
  OpenDialog.FileName = chosen.value_or(std::string());
  if (!DirectoryOf(OpenDialog.FileName).empty())
    OpenDialog.InitialDir = DirectoryOf(OpenDialog.FileName);
  return chosen;
}

FormModel::SplitPage FormModel::ChosenFileToSplit(const std::string& path) {
  SplitPage page;
  page.file = path;
  try {
    page.size = ReadFileSize(path);
  } catch (const Failure&) {
    // Said when it is split, in the system's words.
  }
  page.splitSize = page.size.value_or(0);
  return page;
}

FormModel::SplitPage FormModel::DroppedFileToSplit(const std::string& path) const {
  // A file whose size cannot be read is said so first, in the system's words.
  const int64_t size = ReadFileSize(path);
  const int64_t splitSize = DefaultSplitSizeOrFail();
  return {path, size, splitSize, NumberOfPartsFor(size, splitSize)};
}

void FormModel::ShowFileToSplit(const SplitPage& page) {
  FileToSplit = page.file;
  FileSize = page.size;
  SplitSize = page.splitSize;
  LabeledEditFileToSplit.SetText(FileToSplit);
  ComboPartNamesChange();
  LabeledEditSplitSize.SetText(FileSize ? FormatInt64(SplitSize) : "");
  SpinEditNumberOfParts.Enabled.Set(true);
  SpinEditNumberOfParts.SetValue(page.parts);
}

void FormModel::TakeDroppedFileToSplit(const std::string& path) {
  const SplitPage page = DroppedFileToSplit(path);
  ShowFileToSplit(page);
  FileToMerge.clear();
  LabeledEditFileToMerge.SetText("");
  LabeledEditMergedOutputFile.SetText("");
}

void FormModel::ButtonFileToSplitOpenClick() {
  const auto chosen = ExecuteOpenDialog();
  if (chosen && *chosen == setup_.ownExecutable) return;
  // Cancelled: the file chosen before is shown again, as it was chosen.
  const std::string file = chosen.value_or(FileToSplit);
  if (!file.empty()) ShowFileToSplit(ChosenFileToSplit(file));
  LabeledEditFileToMerge.SetText("");
  LabeledEditMergedOutputFile.SetText("");
  SpinEditNumberOfParts.Enabled.Set(true);
  SpinEditNumberOfParts.SetValue(1);
}

void FormModel::ButtonOutputFolderClick() {
  const std::string start = !PartsFolder.empty()   ? PartsFolder
                            : !FileToSplit.empty() ? FolderOf(FileToSplit)
                                                   : OpenDialog.InitialDir;
  const std::optional<std::string> chosen =
      desktop_.OpenFile({Tr("Choose the folder for the parts"), "", "", start, "", true});
  if (!chosen) return;
  PartsFolder = *chosen;
  ComboPartNamesChange();
}

void FormModel::ButtonFileToMergeOpenClick() {
  const auto chosen = ExecuteOpenDialog();
  if (!chosen || !IsFirstPartName(*chosen)) return;
  const std::string output = MergedFileName(*chosen);
  FileToMerge = *chosen;
  LabeledEditFileToMerge.SetText(FileToMerge);
  LabeledEditMergedOutputFile.SetText(output);
  LabeledEditSplitSize.SetText("");
  LabeledEditFileToSplit.SetText("");
  LabeledEditOutputFile.SetText("");
  SpinEditNumberOfParts.Enabled.Set(false);
}

void FormModel::FormDropFiles(const std::vector<std::string>& FileNames) {
  if (FileNames.empty()) return;
  const std::string& name = FileNames.front();
  const int page = Notebook.PageIndex();
  if (page == PagesField::Split) {
    TakeDroppedFileToSplit(name);
  } else if (page == PagesField::Merge) {
    if (!IsFirstPartName(name)) {
      desktop_.ShowMessage(Tr(kNoFirstPartDropped));
      return;
    }
    const std::string output = MergedFileName(name);
    FileToSplit.clear();
    LabeledEditFileToSplit.SetText("");
    LabeledEditOutputFile.SetText("");
    LabeledEditSplitSize.SetText("");
    FileToMerge = name;
    LabeledEditFileToMerge.SetText(FileToMerge);
    LabeledEditMergedOutputFile.SetText(output);
  }
}

void FormModel::LabeledEditFileToSplitDone() {
  const std::string typed = LabeledEditFileToSplit.Text();
  if (typed == FileToSplit) return;
  if (typed.empty()) {
    // Nothing to split.
    ShowFileToSplit({});
    SpinEditNumberOfParts.Enabled.Set(false);
    return;
  }
  try {
    TakeDroppedFileToSplit(typed);
  } catch (const Failure&) {
    // Left to Execute, which reads it again and says why: leaving the field is often the
    // first half of Enter or of a click on Execute, and a failure is said once.
  }
}

void FormModel::LabeledEditFileToSplitEntered() {
  if (TypedFileToSplitIsNew()) TakeDroppedFileToSplit(LabeledEditFileToSplit.Text());
}

void FormModel::LabeledEditFileToMergeEdited() {
  const std::string typed = LabeledEditFileToMerge.Text();
  LabeledEditMergedOutputFile.SetText(IsFirstPartName(typed) ? MergedFileName(typed) : "");
}

void FormModel::EditDefaultSplitSizeEdited() {
  const std::string typed = EditDefaultSplitSize.Text();
  try {
    const int64_t size = ParseSize(typed);
    if (size < 1) throw Failure(Tr(kSplitSizeAtLeastOne));
    DefaultSplitSize = size;
    DefaultSplitSizeProblem.Set("");
  } catch (const Failure& failure) {
    DefaultSplitSize.reset();
    DefaultSplitSizeProblem.Set(failure.what());
  }
}

void FormModel::SizePresetChosen(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kSizePresets))) return;
  EditDefaultSplitSize.SetText(kSizePresets[index].size);
  EditDefaultSplitSizeEdited();
}

void FormModel::SpinEditNumberOfPartsChange() {
  if (FileToSplit.empty() || !FileSize) return;
  const int64_t splitSize = SplitSizeFor(*FileSize, SpinEditNumberOfParts.Value());
  SplitSize = splitSize;
  LabeledEditSplitSize.SetText(FormatInt64(SplitSize));
}

void FormModel::ShowExecuteEnabled() {
  const int index = Notebook.PageIndex();
  ButtonExecuteEnabled.Set(Running() || index == PagesField::Split || index == PagesField::Merge);
}

void FormModel::NotebookPageChanged() { ShowExecuteEnabled(); }

void FormModel::ButtonExecuteClick() {
  // One operation at a time: while one runs, the button is Stop, which ends it at its next
  // chunk with the round trip kept (no question: the user asked in so many words).
  if (Running()) {
    RequestStop();
    return;
  }
  // Execute does what the page shown shows, and nothing else.
  const int page = Notebook.PageIndex();
  if (page == PagesField::Split) {
    const std::string typed = LabeledEditFileToSplit.Text();
    if (typed.empty()) return;
    // A typed file is read as a dropped one, and what keeps it from being read is said
    // here, before anything else.
    if (typed != FileToSplit) TakeDroppedFileToSplit(typed);
    // A chosen file whose size could not be read is said so in the system's words.
    if (!FileSize) {
      FileSize = ReadFileSize(FileToSplit);
      SpinEditNumberOfPartsChange();
    }
    if (SpinEditNumberOfParts.Value() == 1) {
      desktop_.ShowMessage(Tr(kTooFewParts));
      return;
    }
    SplitOptions options = StoredSplitOptions();
    options.parts = SpinEditNumberOfParts.Value();
    if (!PartsFolder.empty()) options.partsStem = PartsFolder + "/" + FileNameOf(FileToSplit);
    SplitFile(FileToSplit, SplitSize, std::move(options));
    ProgressBar.SetPosition(0);
  } else if (page == PagesField::Merge) {
    const std::string firstPart = LabeledEditFileToMerge.Text();
    if (firstPart.empty()) return;
    if (!IsFirstPartName(firstPart)) {
      desktop_.ShowMessage(Tr(kNoFirstPartDropped));
      return;
    }
    MergeFiles(firstPart, MergedOutputPath(firstPart, MergedFileName(firstPart)));
    ProgressBar.SetPosition(0);
  }
}

bool FormModel::ConfirmStop() { return desktop_.AskQuestion(Tr(kStopQuestion)); }

void FormModel::LabelUpdateClick() { desktop_.OpenUrl(setup_.updateUrl); }

namespace {

// The stored forms of the checksum file and of the part naming, by the index of their
// choice on the Configurations page.
constexpr const char* kChecksumFileNames[] = {"sfv", "sha256", "none"};
constexpr const char* kPartNamings[] = {"_1", "001"};

// The index of `text` among `names`, or -1.
template <size_t N>
int IndexOf(const char* const (&names)[N], const std::string& text) {
  for (size_t k = 0; k < N; ++k) {
    if (text == names[k]) return static_cast<int>(k);
  }
  return -1;
}

int ParseChecksumFile(const std::string& text) {
  if (const int k = IndexOf(kChecksumFileNames, text); k >= 0) return k;
  throw Failure(Fill(Tr("\"{0}\" is no checksum file (sfv, sha256 or none)"), {text}));
}

int ParsePartNaming(const std::string& text) {
  if (const int k = IndexOf(kPartNamings, text); k >= 0) return k;
  throw Failure(Fill(Tr("\"{0}\" is no naming of parts (_1 or 001)"), {text}));
}

int32_t ParseRecoveryCount(const std::string& text) {
  const int32_t count = ParseInt32(text);
  if (count < 0 || count > FormModel::kMostRecoveryInWindow) {
    throw Failure(Fill(Tr("\"{0}\" is no number of recovery slices (0 to {1})"),
                       {text, std::to_string(FormModel::kMostRecoveryInWindow)}));
  }
  return count;
}

}  // namespace

void FormModel::XMLPropStorageRestoreProperties() {
  EditDefaultSplitSize.SetText(XMLPropStorage.StoredValues[0].Value);
  EditDefaultSplitSizeEdited();
  RadioGroup.SetItemIndex(ParseInt32(XMLPropStorage.StoredValues[1].Value));
  ComboChecksumFile.Set(ParseChecksumFile(XMLPropStorage.StoredValues[2].Value));
  ComboPartNames.Set(ParsePartNaming(XMLPropStorage.StoredValues[3].Value));
  SpinRecovery.Set(ParseRecoveryCount(XMLPropStorage.StoredValues[4].Value));
  ComboPartNamesChange();
}

void FormModel::XMLPropStorageSavingProperties() {
  ProcessPendingEvents();
  // What does not read as a size is not kept: the stored one stays.
  if (DefaultSplitSize) XMLPropStorage.StoredValues[0].Value = EditDefaultSplitSize.Text();
  XMLPropStorage.StoredValues[1].Value = std::to_string(RadioGroup.ItemIndex());
  XMLPropStorage.StoredValues[2].Value =
      kChecksumFileNames[std::clamp(ComboChecksumFile.Get(), 0, 2)];
  XMLPropStorage.StoredValues[3].Value = kPartNamings[std::clamp(ComboPartNames.Get(), 0, 1)];
  XMLPropStorage.StoredValues[4].Value =
      std::to_string(std::clamp(SpinRecovery.Get(), 0, kMostRecoveryInWindow));
}

SplitOptions FormModel::StoredSplitOptions() const {
  SplitOptions options;
  options.checksum = ComboChecksumFile.Get() == 1   ? ChecksumFile::Sha256
                     : ComboChecksumFile.Get() == 2 ? ChecksumFile::None
                                                    : ChecksumFile::Sfv;
  options.numbered = ComboPartNames.Get() == 1;
  options.recovery = std::clamp(SpinRecovery.Get(), 0, kMostRecoveryInWindow);
  return options;
}

std::string FormModel::FirstPartNameOf(const std::string& file) const {
  return FileNameOf(file) + (ComboPartNames.Get() == 1 ? ".001" : "._1");
}

void FormModel::ComboPartNamesChange() {
  // The first part's name, and its folder where one was chosen.
  const std::string first = FileToSplit.empty() ? "" : FirstPartNameOf(FileToSplit);
  LabeledEditOutputFile.SetText(PartsFolder.empty() || first.empty() ? first
                                                                     : PartsFolder + "/" + first);
}

void FormModel::Start() {
  XMLPropStorage.RestoreSettings();
  XMLPropStorageRestoreProperties();
  RunDefaultOperation();
}

void FormModel::Close() {
  bool saved = false;
  const ScopedValue busy(busy_, busy_ + 1);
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
  const Operation operation = RadioGroup.Selected();
  if (argument.empty() || operation == Operation::None) {
    WindowState = StartState::Normal;
    return;
  }
  ExitStatus = RunRequest(CommandLine, {}, Report);
  RunQueuedRequests();
  terminate();
}

namespace {

// What names an output within one request: its folder as the file system knows it (so that
// two spellings of one folder are one) and its name.
std::string OutputIdentity(const std::string& path) {
  struct stat folder {};
  if (::stat(FolderOf(path).c_str(), &folder) != 0) return path;
  return std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "/" +
         FileNameOf(path);
}

// The second of two files of one request that would be written under one name is refused,
// as cp refuses it: it would silently replace what the first one made.
void CheckNotMadeYet(const std::set<std::string>* made, const std::string& output,
                     const std::string& file) {
  if (made && made->count(OutputIdentity(output)) > 0) {
    throw Failure(Fill(Tr("Will not overwrite just-created {q0} with {q1}"), {output, file}));
  }
}

void Made(std::set<std::string>* made, const std::string& output) {
  if (made) made->insert(OutputIdentity(output));
}

}  // namespace

FormModel::Outcome FormModel::RunOperation(Operation operation, const std::string& file,
                                           const Request* asked, OperationReport* report,
                                           std::set<std::string>* made) {
  // An explicit operation says what is wrong with its file in the system's words, before
  // the stored default split size or the merge would say it otherwise.
  if (asked && (asked->operation == RequestedOperation::Repair ||
                asked->operation == RequestedOperation::Check)) {
    if (!IsFirstPartName(file)) {
      Tell(Tr(kNoFirstPartGiven));
      return Outcome::Refused;
    }
    if (asked->operation == RequestedOperation::Check) {
      return CheckRun(file) ? Outcome::Done : Outcome::Refused;
    }
    RepairRun(file, requestUmask_, report);
    return Outcome::Done;
  }
  // Where the first part of a run is gone, the merge looks for recovery parts to rebuild it
  // with, and says the same where there are none.
  struct stat entry {};
  const bool goneFirstPart = operation == Operation::Merge && IsFirstPartName(file) &&
                             ::lstat(file.c_str(), &entry) != 0 && errno == ENOENT;
  if (asked && !goneFirstPart) OpenForReading(file);
  if (operation == Operation::None) return Outcome::Done;  // the window's business
  if (operation == Operation::Split) {
    SplitOptions options = StoredSplitOptions();
    int64_t splitSize = 0;
    if (asked) {
      options.checksum = asked->checksum;
      options.numbered = asked->numbered;
      options.recovery = asked->recovery;
      options.recoveryPercent = asked->recoveryPercent;
      if (!asked->output.empty()) options.partsStem = asked->output + "/" + FileNameOf(file);
    }
    if (report) options.created = [report](const std::string& name) { report->Created(name); };
    options.umask = requestUmask_;
    if (asked && asked->splitSize > 0) {
      splitSize = asked->splitSize;
    } else if (asked && asked->parts > 0) {
      // What the window makes for that number of parts.
      const int64_t size = ReadFileSize(file);
      splitSize = size / asked->parts + size % asked->parts;
      options.parts = asked->parts;
    } else {
      // The default split size, with the number of parts it gives for the file (which sets
      // the progress steps; the split writes as many as the file needs).
      splitSize = DefaultSplitSizeOrFail();
      const int64_t size = ReadFileSize(file);
      options.parts = std::clamp<int64_t>(NumberOfPartsFor(size, splitSize), SpinField::Minimum,
                                          SpinField::Maximum);
    }
    const std::string stem = options.partsStem.empty() ? file : options.partsStem;
    CheckNotMadeYet(made, stem, file);
    SplitFile(file, splitSize, std::move(options));
    Made(made, stem);
    return Outcome::Done;
  }
  if (!IsFirstPartName(file)) {
    Tell(Tr(kNoFirstPartGiven));
    return Outcome::Refused;
  }
  std::string output = MergedOutputPath(file, MergedFileName(file));
  if (asked && !asked->output.empty()) {
    struct stat folder {};
    const bool isFolder = ::stat(asked->output.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    output = isFolder ? asked->output + "/" + MergedFileName(file) : asked->output;
  }
  CheckNotMadeYet(made, output, file);
  struct stat st {};
  if (asked && asked->ask && ::lstat(output.c_str(), &st) == 0 && !Ask(ReplaceQuestion(output))) {
    return Outcome::Done;  // the user's answer: nothing to do
  }
  MergeFiles(file, output, report, requestUmask_);
  Made(made, output);
  return Outcome::Done;
}

void FormModel::Tell(const std::string& text) {
  if (tell_) {
    tell_(text);
    // Said where the start that asked is looking; the window shows it too, without holding
    // up the requests after it.
    if (Visible()) desktop_.ShowNotice(text);
    return;
  }
  desktop_.ShowMessage(text);
}

bool FormModel::TellFailure(const std::string& message) {
  if (tell_) {
    // The start that asked has it, and ends with its status; a box here that waited for OK
    // would hold every later start behind it.
    tell_(WithFinalDot(message));
    if (Visible()) desktop_.ShowNotice(WithFinalDot(message));
    return true;
  }
  return desktop_.ShowError(message);
}

bool FormModel::Ask(const std::string& question) {
  if (tell_ && !Visible()) {
    // Nobody here to answer, and no answer is no "No": the request is refused.
    throw Failure(question + " " + Tr(kNobodyToAsk));
  }
  return desktop_.AskQuestion(question, waiting_);
}

int FormModel::RunRequest(const Request& request, const std::function<void(int)>& reply,
                          OperationReport* report,
                          const std::function<void(const std::string&)>& tell) {
  // The messages of a handed-over request go back to the start that asked for it.
  const ScopedValue telling(tell_, tell);
  // And its files are made as that start would make them.
  const ScopedValue umask(requestUmask_, request.umask);
  const ScopedValue quiet(quietRequest_, request.verbosity < 0);
  const Operation operation = request.operation == RequestedOperation::Split ? Operation::Split
                              : request.operation == RequestedOperation::Merge
                                  ? Operation::Merge
                                  : RadioGroup.Selected();
  const size_t count = request.operation == RequestedOperation::Default
                           ? std::min<size_t>(request.files.size(), 1)
                           : request.files.size();
  int status = kStatusDone;
  std::set<std::string> made;  // the outputs of this request so far
  for (size_t i = 0; i < count; ++i) {
    try {
      // A handed-over path is read in this copy's folder: only an absolute one means what
      // it meant to the start that sent it.
      if (reply && (request.files[i].empty() || request.files[i][0] != '/')) {
        throw Failure(Fill(Tr("Unable to open file {q0}: a handed-over path must be absolute"),
                           {request.files[i]}));
      }
      const Request* asked = request.operation == RequestedOperation::Default ? nullptr : &request;
      if (report) report->Starts(request.files[i]);
      const ScopedValue reporting(report_, report);
      const Outcome outcome = RunOperation(operation, request.files[i], asked, report, &made);
      if (report) report->Ends(outcome == Outcome::Done);
      if (outcome == Outcome::Refused) status = kStatusFailed;
    } catch (const Stopped& stopped) {
      // The user asked for it where it ran; the start that handed it over is told.
      if (report) report->Ends(false);
      if (tell_) tell_(WithFinalDot(stopped.what()));
      status = kStatusFailed;
    } catch (const std::exception& e) {
      if (report) report->Ends(false);
      // The explicit verbs say why too; the window and the bare form keep their texts.
      const bool explicitVerb = request.operation != RequestedOperation::Default;
      if (!TellFailure(explicitVerb ? WithReason(e) : std::string(e.what()))) {
        // Ended at once, as Cancel always does; the requester is told so first.
        if (reply) reply(kStatusFailed);
        desktop_.EndProcess(kStatusFailed);
        return kStatusFailed;
      }
      status = kStatusFailed;
    }
    if (Visible()) ProgressBar.SetPosition(0);
  }
  return status;
}

void FormModel::Receive(Request request, std::function<void(int)> reply,
                        std::function<bool()> waiting, std::function<void(const std::string&)> tell,
                        std::shared_ptr<OperationReport> report) {
  queue_.push_back({std::move(request), std::move(reply), std::move(waiting), std::move(tell),
                    std::move(report)});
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
  // And while it runs, a question it asks closes if the start is interrupted then.
  const ScopedValue waiting(waiting_, next.waiting);
  if (next.request.operation != RequestedOperation::Default ||
      RadioGroup.Selected() != Operation::None) {
    next.reply(RunRequest(next.request, next.reply, next.report.get(), next.tell));
  } else if (!Visible()) {
    // A bare start with the default operation None wants a window of its own.
    next.reply(kRequestNotTaken);
  } else {
    // Without a default operation a file handed over is what a drop on the Split page is.
    bool done = false;
    Guarded([&] {
      // Taken before the page turns: a file that fails leaves the window as it was.
      if (!next.request.files.empty()) TakeDroppedFileToSplit(next.request.files.front());
      Notebook.SetPageIndex(PagesField::Split);
      NotebookPageChanged();
      done = true;
    });
    view_->Raise();
    next.reply(done ? kStatusDone : kStatusFailed);
  }
}

void FormModel::SplitFile(const std::string& source, int64_t splitSize, SplitOptions options) {
  const ScopedValue busy(busy_, busy_ + 1);
  OperationScope running(*this, Fill(Tr("Split of {q0}"), {FileNameOf(source)}));
  const std::string folder = FolderOf(options.partsStem.empty() ? source : options.partsStem);
  int64_t parts = 0;
  try {
    parts = quarvel::SplitFile(*this, source, splitSize, std::move(options));
  } catch (const Stopped&) {
    running.Stopped();
    throw;
  }
  running.Done(parts == 1 ? Tr("Split into one part")
                          : Fill(Tr("Split into {0} parts"), {FormatInt64(parts)}),
               folder);
}

void FormModel::MergeFiles(const std::string& firstPart, const std::string& output,
                           OperationReport* report, int umask) {
  const ScopedValue busy(busy_, busy_ + 1);
  std::vector<std::string> told;
  {
    OperationScope running(*this, Fill(Tr("Merge into {q0}"), {FileNameOf(output)}));
    int64_t rebuilt = 0;
    try {
      rebuilt =
          quarvel::MergeFiles(*this, firstPart, output,
                              {.created =
                                   [report](const std::string& name) {
                                     if (report) report->Created(name);
                                   },
                               .umask = umask,
                               .told = [&told](const std::string& text) { told.push_back(text); }});
    } catch (const Stopped&) {
      running.Stopped();
      TellNotices(told);
      throw;
    } catch (...) {
      TellNotices(told);  // what came before the failure
      throw;
    }
    running.Done(rebuilt == 0   ? Tr("Joined")
                 : rebuilt == 1 ? Tr("Joined; one part rebuilt")
                                : Fill(Tr("Joined; {0} parts rebuilt"), {FormatInt64(rebuilt)}),
                 FolderOf(output));
  }
  // Once the operation has ended: a box would hold it up.
  TellNotices(told);
}

void FormModel::RepairRun(const std::string& firstPart, int umask, OperationReport* report) {
  const ScopedValue busy(busy_, busy_ + 1);
  std::vector<std::string> told;
  {
    OperationScope running(*this, Fill(Tr("Repair of {q0}"), {FileNameOf(firstPart)}));
    try {
      quarvel::RepairRun(
          *this, firstPart, [&told](const std::string& text) { told.push_back(text); }, umask,
          [report](const std::string& name) {
            if (report) report->Created(name);
          });
    } catch (const Stopped&) {
      running.Stopped();
      TellNotices(told);
      throw;
    } catch (...) {
      TellNotices(told);
      throw;
    }
    running.Done();
  }
  TellNotices(told);
}

bool FormModel::CheckRun(const std::string& firstPart) {
  const ScopedValue busy(busy_, busy_ + 1);
  std::vector<std::string> told;
  bool whole = false;
  {
    OperationScope running(*this, Fill(Tr("Check of {q0}"), {FileNameOf(firstPart)}));
    try {
      whole = quarvel::CheckRun(*this, firstPart,
                                [&told](const std::string& text) { told.push_back(text); });
    } catch (const Stopped&) {
      running.Stopped();
      TellAll(told);
      throw;
    } catch (...) {
      TellAll(told);
      throw;
    }
    if (whole) running.Done();
  }
  // A whole run's lines are no failure: -q keeps them to itself.
  if (whole) {
    TellNotices(told);
  } else {
    TellAll(told);
  }
  return whole;
}

void FormModel::TellNotices(const std::vector<std::string>& texts) {
  if (!quietRequest_) TellAll(texts);
}

void FormModel::TellAll(const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  if (!Visible()) {
    for (const std::string& text : texts) Tell(text);  // a line each
    return;
  }
  // One box in the window, a line each in it.
  std::string all;
  for (const std::string& text : texts) all += (all.empty() ? "" : "\r") + text;
  Tell(all);
}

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
