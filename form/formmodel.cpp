// SPDX-License-Identifier: MIT
#include "form/formmodel.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/scoped.h"
#include "form/messages.h"

namespace quarvel {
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
  // Nothing looks at a job on its own thread any more: it stops, the round trip kept.
  if (background_) background_->RequestStop();
  background_.reset();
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

void FormModel::FormCreate() {
  splitPlan_ = {};
  mergePlan_ = {};
  FileToSplit.clear();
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

void FormModel::ShowSplitPlan(const SplitPlan& plan) {
  splitPlan_ = plan;
  LabeledEditFileToSplit.SetText(plan.source);
  LabeledEditOutputFile.SetText(plan.FirstPartShown());
  LabeledEditSplitSize.SetText(plan.sourceSize && !plan.source.empty() ? FormatInt64(plan.partSize)
                                                                       : "");
  SpinEditNumberOfParts.Enabled.Set(plan.partsChangeable);
  SpinEditNumberOfParts.SetValue(plan.parts);
}

void FormModel::ShowMergePlan(const MergePlan& plan) {
  mergePlan_ = plan;
  LabeledEditFileToMerge.SetText(plan.firstPart);
  LabeledEditMergedOutputFile.SetText(plan.OutputShown());
}

void FormModel::TakeDroppedFileToSplit(const std::string& path) {
  // Worked out in full first: a file that cannot be taken leaves both pages as they were.
  const SplitPlan plan =
      DroppedSplit(splitPlan_, path, DefaultSplitSize, DefaultSplitSizeProblem.Text());
  ShowSplitPlan(plan);
  FileToSplit = path;
  FileToMerge.clear();
  ShowMergePlan({});
}

void FormModel::ButtonFileToSplitOpenClick() {
  const auto chosen = ExecuteOpenDialog();
  if (chosen && *chosen == setup_.ownExecutable) return;
  // Cancelled: the file chosen before is shown again, as it was chosen.
  const std::string file = chosen.value_or(FileToSplit);
  SplitPlan plan = file.empty() ? WithoutSource(splitPlan_) : ChosenSplit(splitPlan_, file);
  // The number of parts is the user's to set from here, starting from one.
  plan.parts = 1;
  plan.partsChangeable = true;
  ShowSplitPlan(plan);
  FileToSplit = file;
  ShowMergePlan({});
}

void FormModel::ButtonOutputFolderClick() {
  const std::string start = !splitPlan_.folder.empty()   ? splitPlan_.folder
                            : !splitPlan_.source.empty() ? FolderOf(splitPlan_.source)
                                                         : OpenDialog.InitialDir;
  const std::optional<std::string> chosen =
      desktop_.OpenFile({Tr("Choose the folder for the parts"), "", "", start, "", true});
  if (!chosen) return;
  SplitPlan plan = splitPlan_;
  plan.folder = *chosen;
  ShowSplitPlan(plan);
}

void FormModel::ButtonFileToMergeOpenClick() {
  const auto chosen = ExecuteOpenDialog();
  if (!chosen || !IsFirstPartName(*chosen)) return;
  // The Split page then has nothing to split; the file it took is remembered for its dialog.
  SplitPlan split = WithoutSource(splitPlan_);
  split.partsChangeable = false;
  ShowSplitPlan(split);
  ShowMergePlan(MergeOf(*chosen));
  FileToMerge = *chosen;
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
    ShowSplitPlan(WithoutSource(splitPlan_));
    FileToSplit.clear();
    ShowMergePlan(MergeOf(name));
    FileToMerge = name;
  }
}

void FormModel::LabeledEditFileToSplitDone() {
  const std::string typed = LabeledEditFileToSplit.Text();
  if (typed == splitPlan_.source) return;
  if (typed.empty()) {
    // Nothing to split.
    SplitPlan plan = WithoutSource(splitPlan_);
    plan.parts = 1;
    plan.partsChangeable = false;
    ShowSplitPlan(plan);
    FileToSplit.clear();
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
  // The typed text is the field's already; the output follows it.
  const MergePlan plan = MergeOf(LabeledEditFileToMerge.Text());
  mergePlan_ = plan;
  LabeledEditMergedOutputFile.SetText(plan.OutputShown());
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
  // The split size follows where there is a file whose size is known.
  ShowSplitPlan(WithParts(splitPlan_, SpinEditNumberOfParts.Value()));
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
    if (typed != splitPlan_.source) TakeDroppedFileToSplit(typed);
    SplitPlan plan = splitPlan_;
    // A chosen file whose size could not be read is said so in the system's words.
    if (!plan.sourceSize) {
      plan.sourceSize = ReadFileSize(plan.source);
      plan = WithParts(plan, SpinEditNumberOfParts.Value());
      ShowSplitPlan(plan);
    }
    if (plan.parts == 1) {
      desktop_.ShowMessage(Tr(kTooFewParts));
      return;
    }
    // What the Configurations page says now.
    plan.choices = StoredChoices();
    SplitFile(plan.source, plan.partSize, plan.Options(),
              [this](const std::exception_ptr& failure) {
                if (failure) std::rethrow_exception(failure);  // to the error box
                ProgressBar.SetPosition(0);
              });
  } else if (page == PagesField::Merge) {
    const MergePlan plan = mergePlan_;
    if (plan.firstPart.empty()) return;
    if (!IsFirstPartName(plan.firstPart)) {
      desktop_.ShowMessage(Tr(kNoFirstPartDropped));
      return;
    }
    MergeFiles(plan.firstPart, plan.output, -1, [this](const std::exception_ptr& failure) {
      if (failure) std::rethrow_exception(failure);
      ProgressBar.SetPosition(0);
    });
  }
}

void FormModel::RequestStop() {
  stopRequested_ = true;
  if (background_) background_->RequestStop();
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
  ServeEvents();
  // What does not read as a size is not kept: the stored one stays.
  if (DefaultSplitSize) XMLPropStorage.StoredValues[0].Value = EditDefaultSplitSize.Text();
  XMLPropStorage.StoredValues[1].Value = std::to_string(RadioGroup.ItemIndex());
  XMLPropStorage.StoredValues[2].Value =
      kChecksumFileNames[std::clamp(ComboChecksumFile.Get(), 0, 2)];
  XMLPropStorage.StoredValues[3].Value = kPartNamings[std::clamp(ComboPartNames.Get(), 0, 1)];
  XMLPropStorage.StoredValues[4].Value =
      std::to_string(std::clamp(SpinRecovery.Get(), 0, kMostRecoveryInWindow));
}

SplitChoices FormModel::StoredChoices() const {
  SplitChoices choices;
  choices.checksum = ComboChecksumFile.Get() == 1   ? ChecksumFile::Sha256
                     : ComboChecksumFile.Get() == 2 ? ChecksumFile::None
                                                    : ChecksumFile::Sfv;
  choices.numbered = ComboPartNames.Get() == 1;
  choices.recovery = std::clamp(SpinRecovery.Get(), 0, kMostRecoveryInWindow);
  return choices;
}

void FormModel::ComboPartNamesChange() {
  // The first part's name follows.
  SplitPlan plan = splitPlan_;
  plan.choices = StoredChoices();
  ShowSplitPlan(plan);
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
  const std::string argument =
      CommandLine.files.empty() ? std::string() : CommandLine.files.front();
  if (CommandLine.operation == RequestedOperation::Default &&
      (argument.empty() || RadioGroup.Selected() == Operation::None)) {
    WindowState = StartState::Normal;
    return;
  }
  // No window shows yet: the request runs here, and has ended when this returns.
  RunRequest(CommandLine, {}, Report, {}, {}, [this](int status) { ExitStatus = status; });
  RunQueuedRequests();
  if (RequestTermination) RequestTermination();
}

}  // namespace quarvel
