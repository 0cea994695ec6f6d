// SPDX-License-Identifier: MIT
#include "unitprincipal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <utility>
#include <optional>
#include <type_traits>

#include "failure.h"
#include "fileio.h"
#include "naming.h"

// The pictures live in this static library, so the program's linker never sees a use of
// them; they are registered by hand before the first window needs them.
static void InitialiseResources() { Q_INIT_RESOURCE(quarvel); }

namespace quarvel {
namespace {

// The window's definition: every position and size in pixels, relative to the parent's
// client area, kept here and nowhere else.
struct Box {
  int left, top, width, height;
};
constexpr int kClientWidth = 300, kClientHeight = 200;
constexpr int kDefaultFontPixels = 11;
constexpr Box kNotebook{0, 0, 300, 168};
constexpr Box kButtonExecute{208, 169, 85, 25};
constexpr Box kProgressBar{11, 172, 190, 20};
// The top of a captioned field leaves room for the caption that PlaceLabel puts above it, so
// moving the field up can push its caption off the page.
constexpr Box kFileToSplit{7, 22, 248, 25};
constexpr Box kButtonFileToSplitOpen{260, 22, 28, 25};
constexpr Box kOutputFile{7, 66, 281, 25};
// For a box used with AutoSized only left and top last; width and height are replaced when the
// label fits itself to its caption.
constexpr Box kLabelNumberOfParts{202, 94, 83, 14};
constexpr Box kSplitSize{7, 110, 189, 23};
constexpr Box kNumberOfParts{202, 110, 86, 23};
constexpr Box kFileToMerge{7, 22, 248, 25};
constexpr Box kButtonFileToMergeOpen{260, 22, 28, 25};
constexpr Box kMergedOutputFile{7, 66, 281, 25};
constexpr Box kRadioGroup{148, 17, 130, 112};
constexpr Box kLabel1{7, 92, 83, 14};
constexpr Box kDefaultSplitSize{7, 110, 131, 23};
constexpr Box kImage1{76, 10, 133, 63};
constexpr Box kLabel2{76, 80, 138, 20};
constexpr Box kLabel4{132, 99, 26, 20};
constexpr Box kLabelUpdate{123, 119, 47, 17};

// Names and places a widget that already has its parent, since the box is relative to that parent.
template <class W>
W* Placed(W* widget, const char* name, const Box& box) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(box.left, box.top, box.width, box.height);
  // A hidden widget gets its move event only when it is shown, so the caption is placed by hand
  // here.
  if constexpr (std::is_base_of_v<TLabeledEdit, W>) widget->PlaceLabel();
  return widget;
}

// Starts from the base widget's font to keep its family. A size in pixels, not points, stays in
// step with the pixel layout whatever the screen's resolution.
QFont PixelFont(const QWidget* base, int pixels, bool bold) {
  QFont font = base->font();
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// A label sizes itself to its caption in its font, as the definition's sizes were measured.
template <class L>
L* AutoSized(L* label, const char* name, const Box& box, std::optional<QFont> font = {}) {
  Placed(label, name, box);
  // The font has to be set before adjustSize, or the label would be measured in the old one.
  if (font) label->setFont(*font);
  label->adjustSize();
  return label;
}

// Local files only, as the bytes the file system knows them by.
std::vector<std::string> LocalPaths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime) return paths;
  for (const QUrl& url : mime->urls()) {
    const QString host = url.host();
    // A file URL may name another machine as its host; only an empty host or localhost is taken.
    if (!url.isLocalFile() || !(host.isEmpty() || host == QLatin1String("localhost"))) continue;
    // The path is decoded straight to bytes and not through a QString, so a name that is not valid
    // UTF-8 survives: %FF becomes the single byte 0xFF, and %20 a space.
    const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (!bytes.isEmpty()) paths.push_back(bytes.toStdString());
  }
  return paths;
}

// Shows the busy cursor over the window while the outermost operation runs.
class BusyCursor {
 public:
  BusyCursor(QWidget& window, int& count) : window_(window), count_(count) {
    // The count is shared by nested operations: going from 0 to 1 sets the cursor, and going back
    // from 1 to 0 removes it, so an inner operation that ends leaves the outer one's cursor alone.
    if (count_++ == 0 && window_.isVisible()) window_.setCursor(Qt::WaitCursor);
  }
  ~BusyCursor() {
    if (--count_ == 0) window_.unsetCursor();
  }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;

 private:
  QWidget& window_;
  int& count_;
};

// Sets a flag for as long as a pause inside a part lasts.
class PauseScope {
 public:
  // The old value is put back at the end, not plain false, so an inner pause does not end the hold
  // of an outer one.
  explicit PauseScope(bool& flag) : flag_(flag), saved_(std::exchange(flag, true)) {}
  ~PauseScope() { flag_ = saved_; }
  PauseScope(const PauseScope&) = delete;
  PauseScope& operator=(const PauseScope&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// Lists what must wait while a part is being copied. Close is among them, so the window cannot
// start its save in the middle of a part. Painting and the rest go through. Drops are not listed:
// dropEvent looks at the holding flag itself.
bool IsHeldInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::Close:
      return true;
    default:
      return false;
  }
}

// Counts an operation or save in progress for as long as it runs, however it ends.
class BusyScope {
 public:
  // Unlike BusyCursor this has no visible effect; RunQueuedRequestsWhenIdle reads the count to
  // decide whether it must wait.
  explicit BusyScope(int& count) : count_(count) { ++count_; }
  ~BusyScope() { --count_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  int& count_;
};

}  // namespace

// Installed on the application, so it sees the events of its objects before they do. Only those
// aimed at a native window are held: input arrives there first and is then passed to the widgets,
// so stopping it there is enough. Returning true swallows the event, false lets it go on.
bool HeldInput::eventFilter(QObject* watched, QEvent* event) {
  if (!holding || !watched->isWindowType() || !IsHeldInput(event->type())) return false;
  // The event belongs to its sender and does not outlive this call, hence the clone. The QPointer
  // turns null if the window is destroyed before Release.
  held_.push_back({QPointer<QObject>(watched), std::unique_ptr<QEvent>(event->clone())});
  return true;
}

// Hands the held events back in the order they came. They are posted, not sent, so they run only
// when the event loop next turns, which ProcessPendingEvents brings about right after.
void HeldInput::Release() {
  std::vector<Held> held;
  // Emptying the member first lets events held later start a new list instead of changing the one
  // being walked.
  held.swap(held_);
  for (auto& [receiver, event] : held) {
    // postEvent takes ownership of the event. One whose receiver is gone is freed with the list.
    if (receiver) QCoreApplication::postEvent(receiver, event.release());
  }
}

// Builds the window without showing it; ShowFirstTime does the rest. The controls come before the
// storage hooks because both hooks read or fill them. setup.settings has to be read before setup
// is moved from, and members are initialised in the order of their declaration, so XMLPropStorage
// must be declared ahead of setup_.
TFormPrincipal::TFormPrincipal(Desktop& desktop, WindowSetup setup)
    : QWidget(nullptr),
      XMLPropStorage(setup.settings),
      desktop_(desktop),
      setup_(std::move(setup)) {
  BuildControls();
  QCoreApplication::instance()->installEventFilter(&heldInput_);
  XMLPropStorage.OnRestoreProperties = [this] { XMLPropStorageRestoreProperties(this); };
  XMLPropStorage.OnSavingProperties = [this] { XMLPropStorageSavingProperties(this); };
  if (setup_.loadNotification) setup_.loadNotification();
  FormCreate(this);
}

TFormPrincipal::~TFormPrincipal() = default;

// Creates the controls, links the tab order and connects the signals last. The resources must be
// registered before Image1 loads its picture, and the window's font set before the children
// inherit it or PixelFont copies it.
void TFormPrincipal::BuildControls() {
  InitialiseResources();
  setObjectName(QStringLiteral("FormPrincipal"));
  setWindowTitle(QStringLiteral("Quarvel"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  setAcceptDrops(true);
  // The default font is ours to choose: small enough that every caption fits its place.
  setFont(PixelFont(this, kDefaultFontPixels, false));

  Notebook = Placed(new TNotebook(this), "Notebook", kNotebook);
  // addTab makes the notebook the owner of the page, so it is created without a parent.
  const auto page = [this](const char* name, const char* caption) {
    auto* widget = new QWidget;
    widget->setObjectName(QString::fromLatin1(name));
    Notebook->addTab(widget, QString::fromLatin1(caption));
    return widget;
  };
  // The order of these calls gives the page numbers that the handlers rely on: 0 Split, 1 Merge, 2
  // Configurations, 3 About. FormDropFiles also compares the first two captions, so a new caption
  // has to be changed there as well.
  PageSplit = page("PageSplit", "Split");
  PageMerge = page("PageMerge", "Merge");
  PageConfig = page("PageConfig", "Configurations");
  PageAbout = page("PageAbout", "About");
  ButtonExecute = Placed(new QPushButton(QStringLiteral("Execute"), this), "ButtonExecute",
                         kButtonExecute);
  ProgressBar = Placed(new TProgressBar(this), "ProgressBar", kProgressBar);
  ProgressBar->setFocusPolicy(Qt::NoFocus);

  LabeledEditFileToSplit = Placed(new TLabeledEdit(QStringLiteral("File to split:"), PageSplit),
                                  "LabeledEditFileToSplit", kFileToSplit);
  ButtonFileToSplitOpen = Placed(new QPushButton(QStringLiteral("..."), PageSplit),
                                 "ButtonFileToSplitOpen", kButtonFileToSplitOpen);
  LabeledEditOutputFile = Placed(new TLabeledEdit(QStringLiteral("Output file:"), PageSplit),
                                 "LabeledEditOutputFile", kOutputFile);
  LabeledEditOutputFile->setReadOnly(true);
  LabelNumberOfPartsSplit = AutoSized(new QLabel(QStringLiteral("Number of parts:"), PageSplit),
                                      "LabelNumberOfPartsSplit", kLabelNumberOfParts);
  LabeledEditSplitSize = Placed(new TLabeledEdit(QStringLiteral("Split size:"), PageSplit),
                                "LabeledEditSplitSize", kSplitSize);
  LabeledEditSplitSize->setReadOnly(true);
  SpinEditNumberOfParts = Placed(new TSpinEdit(PageSplit), "SpinEditNumberOfParts", kNumberOfParts);
  // Stays disabled until a file to split is chosen or dropped; choosing a merge disables it again.
  SpinEditNumberOfParts->setEnabled(false);

  LabeledEditFileToMerge = Placed(
      new TLabeledEdit(QStringLiteral("First part to merge:"), PageMerge), "LabeledEditFileToMerge",
      kFileToMerge);
  ButtonFileToMergeOpen = Placed(new QPushButton(QStringLiteral("..."), PageMerge),
                                 "ButtonFileToMergeOpen", kButtonFileToMergeOpen);
  LabeledEditMergedOutputFile = Placed(new TLabeledEdit(QStringLiteral("Output file:"), PageMerge),
                                       "LabeledEditMergedOutputFile", kMergedOutputFile);
  LabeledEditMergedOutputFile->setReadOnly(true);

  // The item order is the operation number that RunOperation switches on and that is stored in the
  // settings: 0 Split, 1 Merge, 2 None. A new order would change the meaning of settings already
  // saved.
  RadioGroup = Placed(new TRadioGroup(QStringLiteral("Default operation"),
                                      {QStringLiteral("Split"), QStringLiteral("Merge"),
                                       QStringLiteral("None")},
                                      PageConfig),
                      "RadioGroup", kRadioGroup);
  // Merge holds until XMLPropStorageRestoreProperties sets the stored choice.
  RadioGroup->SetItemIndex(1);
  Label1 = AutoSized(new QLabel(QStringLiteral("Default split size:"), PageConfig), "Label1", kLabel1);
  EditDefaultSplitSize = Placed(new QLineEdit(PageConfig), "EditDefaultSplitSize", kDefaultSplitSize);
  // A plain line edit accepts drops by default; refusing them lets a dropped file reach the
  // window.
  EditDefaultSplitSize->setAcceptDrops(false);

  Image1 = Placed(new QLabel(PageAbout), "Image1", kImage1);
  Image1->setPixmap(QPixmap(QStringLiteral(":/quarvel/about.bmp")));
  Image1->setScaledContents(true);
  Label2 = AutoSized(new QLabel(QStringLiteral("Quarvel"), PageAbout), "Label2", kLabel2,
                     PixelFont(this, 16, false));
  Label4 = AutoSized(new QLabel(QStringLiteral("1.0"), PageAbout), "Label4", kLabel4,
                     PixelFont(this, 16, true));
  LabelUpdate = AutoSized(new TClickLabel(QStringLiteral("update"), PageAbout), "LabelUpdate",
                          kLabelUpdate, PixelFont(this, 13, true));
  LabelUpdate->setCursor(Qt::PointingHandCursor);

  // One ring through every page in the order of the controls above: from a page's last
  // control Tab reaches Execute, then the tab bar (the controls of hidden pages are passed
  // over).
  QWidget* const tabs = Notebook->tabBar();
  const std::vector<QWidget*> ring = {
      tabs,                 LabeledEditFileToSplit, ButtonFileToSplitOpen,       LabeledEditOutputFile,
      LabeledEditSplitSize, SpinEditNumberOfParts,  LabeledEditFileToMerge,      ButtonFileToMergeOpen,
      LabeledEditMergedOutputFile, RadioGroup,      EditDefaultSplitSize,        LabelUpdate,
      ButtonExecute,        tabs};
  // The tab bar stands at both ends of the list, which closes the ring: 14 entries make 13 links.
  for (size_t i = 0; i + 1 < ring.size(); ++i) QWidget::setTabOrder(ring[i], ring[i + 1]);
  NameForAssistiveTechnology();
  LabeledEditFileToSplit->setFocus();

  // Connected only now, because adding the first page already changes the current tab, and
  // NotebookPageChanged needs ButtonExecute to exist.
  Bind(Notebook, &TNotebook::PageChangedByUser, &TFormPrincipal::NotebookPageChanged);
  Bind(ButtonFileToSplitOpen, &QPushButton::clicked, &TFormPrincipal::ButtonFileToSplitOpenClick);
  Bind(ButtonFileToMergeOpen, &QPushButton::clicked, &TFormPrincipal::ButtonFileToMergeOpenClick);
  Bind(SpinEditNumberOfParts, &TSpinEdit::ChangedByUser, &TFormPrincipal::SpinEditNumberOfPartsChange);
  Bind(ButtonExecute, &QPushButton::clicked, &TFormPrincipal::ButtonExecuteClick);
  Bind(LabelUpdate, &TClickLabel::Clicked, &TFormPrincipal::LabelUpdateClick);
}

void TFormPrincipal::NameForAssistiveTechnology() {
  const auto name = [](QWidget* widget, const char* text, const char* description = nullptr) {
    // Read as UTF-8, since some of the texts contain an ellipsis character.
    widget->setAccessibleName(QString::fromUtf8(text));
    if (description) widget->setAccessibleDescription(QString::fromUtf8(description));
  };
  name(Notebook, "Pages");
  name(LabeledEditFileToSplit, "File to split");
  name(ButtonFileToSplitOpen, "Choose the file to split…");
  name(LabeledEditOutputFile, "Output file", "The name of the first part");
  name(LabeledEditSplitSize, "Split size", "Bytes in each part");
  name(SpinEditNumberOfParts, "Number of parts", "2 to 1000; the split size follows");
  name(LabeledEditFileToMerge, "First part to merge", "A file whose name ends in ._1");
  name(ButtonFileToMergeOpen, "Choose the first part to merge…");
  name(LabeledEditMergedOutputFile, "Output file", "The file the parts are joined into");
  name(RadioGroup, "Default operation",
       "What opening a file with Quarvel does: split it, merge its run, or show the window");
  name(EditDefaultSplitSize, "Default split size", "Bytes in each part of a dropped file");
  name(Image1, "Quarvel");
  LabelUpdate->setAccessibleDescription(QStringLiteral("Opens the project's page in the web browser"));
  name(ButtonExecute, "Execute", "Splits or merges the file on the page shown");
  name(ProgressBar, "Progress");
}

// Runs a handler so that no exception escapes into Qt's event loop, which does not support that.
// The failure is shown after the catch blocks, and a false answer from ShowError ends the process.
// Nothing is undone and the caller is not told, so those who need the outcome set a flag as the
// handler's last step, as closeEvent does.
void TFormPrincipal::Guarded(const std::function<void()>& handler) {
  std::string message;
  try {
    handler();
    return;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown failure";
  }
  if (!desktop_.ShowError(this, message)) desktop_.EndProcess(0);
}

std::string TFormPrincipal::DefaultSplitSizeText() const {
  return EditDefaultSplitSize->text().toStdString();
}

// Needs FileSizeText to be that of the current file, so ReadFileSizeText goes first. The
// split-size field is filled before anything is parsed and thus shows the default text even when a
// parse fails.
void TFormPrincipal::ShowDefaultSplitSizeWithItsParts() {
  LabeledEditSplitSize->SetText(DefaultSplitSizeText());
  const int64_t defaultSplitSize = ParseInt64(DefaultSplitSizeText());
  const int64_t fileSize = ParseInt64(FileSizeText);
  // Set by the program, so the split-size field keeps D rather than being recomputed.
  SpinEditNumberOfParts->SetValue(Low32(NumberOfPartsFor(fileSize, defaultSplitSize)));
}

// Only a Failure is swallowed; other exceptions go on to the caller.
void TFormPrincipal::ReadFileSizeText(const std::string& path) {
  try {
    FileSizeText = FormatInt64(ReadFileSize(path));
  } catch (const Failure&) {
    // The size stays what it was; the handlers that need it will say so.
  }
}

void TFormPrincipal::FormCreate(QObject*) {
  FileToSplit.clear();
  FileSizeText.clear();
  FileToMerge.clear();
}

std::optional<std::string> TFormPrincipal::ExecuteOpenDialog() {
  const std::optional<std::string> chosen =
      desktop_.OpenFile(this, {"Abrir arquivo existente", "All files (*.*)", "*.*",
                               OpenDialog.InitialDir, OpenDialog.FileName});
  // A cancelled dialog clears the remembered name but keeps the folder, so the next dialog opens
  // where the last file was chosen. Both open buttons share this memory.
  OpenDialog.FileName = chosen.value_or(std::string());
  if (!DirectoryOf(OpenDialog.FileName).empty()) OpenDialog.InitialDir = DirectoryOf(OpenDialog.FileName);
  return chosen;
}

void TFormPrincipal::ButtonFileToSplitOpenClick(QObject*) {
  if (const auto chosen = ExecuteOpenDialog()) {
    // The program's own file is refused before anything on the form changes. The comparison is of
    // the path's bytes, not of the file behind it.
    if (*chosen == setup_.ownExecutable) return;
    ReadFileSizeText(*chosen);
    FileToSplit = *chosen;
  }
  // Also reached after a cancelled dialog; a file remembered from before is then shown again. The
  // whole file's size goes in as split size, which matches the one part set below.
  if (!FileSizeText.empty() && !FileToSplit.empty()) {
    LabeledEditSplitSize->SetText(FileSizeText);
    LabeledEditFileToSplit->SetText(FileToSplit);
    LabeledEditOutputFile->SetText(FileNameOf(FileToSplit) + "._1");
  }
  // ButtonExecuteClick chooses the operation by which file field is filled, so the fields of the
  // other page have to be emptied.
  LabeledEditFileToMerge->SetText("");
  LabeledEditMergedOutputFile->SetText("");
  SpinEditNumberOfParts->setEnabled(true);
  // One part is only a starting point: Execute refuses it until the user raises the number, which
  // also recomputes the split size.
  SpinEditNumberOfParts->SetValue(1);
}

void TFormPrincipal::ButtonFileToMergeOpenClick(QObject*) {
  const auto chosen = ExecuteOpenDialog();
  // Cancelling, or choosing a file that is no first part, leaves the form as it was.
  if (!chosen || !IsFirstPartName(*chosen)) return;
  FileToMerge = *chosen;
  LabeledEditFileToMerge->SetText(FileToMerge);
  LabeledEditMergedOutputFile->SetText(MergedFileName(FileToMerge));
  // The split fields must be emptied here: Execute looks at the file to split first and would
  // otherwise split instead of merge.
  LabeledEditSplitSize->SetText("");
  LabeledEditFileToSplit->SetText("");
  LabeledEditOutputFile->SetText("");
  SpinEditNumberOfParts->setEnabled(false);
}

// Uses the first file alone, and the page shown decides what it is for; on the other pages a drop
// does nothing. A split takes the default split size, where the open button starts from the whole
// file.
void TFormPrincipal::FormDropFiles(QObject*, const std::vector<std::string>& FileNames) {
  if (FileNames.empty()) return;
  const std::string& name = FileNames.front();
  const std::string page = Notebook->ActivePageCaption();
  if (page == "Split") {
    SpinEditNumberOfParts->setEnabled(true);
    FileToMerge.clear();
    LabeledEditFileToMerge->SetText("");
    LabeledEditMergedOutputFile->SetText("");
    FileToSplit = name;
    LabeledEditFileToSplit->SetText(FileToSplit);
    LabeledEditOutputFile->SetText(FileNameOf(FileToSplit) + "._1");
    ReadFileSizeText(FileToSplit);
    ShowDefaultSplitSizeWithItsParts();
  } else if (page == "Merge") {
    if (!IsFirstPartName(name)) {
      // Leaves before any field is touched, so an earlier choice stays in place.
      desktop_.ShowMessage(this, "First file must have an extension 1");
      return;
    }
    FileToSplit.clear();
    LabeledEditFileToSplit->SetText("");
    LabeledEditOutputFile->SetText("");
    LabeledEditSplitSize->SetText("");
    FileToMerge = name;
    LabeledEditFileToMerge->SetText(FileToMerge);
    LabeledEditMergedOutputFile->SetText(MergedFileName(FileToMerge));
  }
}

void TFormPrincipal::SpinEditNumberOfPartsChange(QObject*) {
  // An empty split size means that no file to split is chosen, so there is no size to work from.
  if (LabeledEditSplitSize->Text().empty()) return;
  SplitSize = SplitSizeFor(ParseInt64(FileSizeText), SpinEditNumberOfParts->Value());
  LabeledEditSplitSize->SetText(FormatInt64(SplitSize));
}

void TFormPrincipal::NotebookPageChanged(QObject*) {
  const int index = Notebook->PageIndex();
  // Only Split and Merge have something to execute. SetPageIndex does not lead here, so code that
  // leaves another page with it must call this itself, as RunNextRequest does.
  ButtonExecute->setEnabled(index == 0 || index == 1);
}

// The filled field decides, not the page shown, and a file to split goes before a file to merge.
// The bar returns to 0 only after success; a failure leaves by exception before that line.
void TFormPrincipal::ButtonExecuteClick(QObject*) {
  if (!LabeledEditFileToSplit->Text().empty()) {
    Notebook->SetPageIndex(0);
    if (SpinEditNumberOfParts->Value() == 1) {
      desktop_.ShowMessage(this, "Number of parts must be at least 2");
      return;
    }
    // The field may hold a size computed as 64 bits, but a split works with a 32-bit size.
    const int32_t splitSize = ParseInt32(LabeledEditSplitSize->Text());
    SplitFile(FileToSplit, splitSize);
    ProgressBar->SetPosition(0);
  } else if (!LabeledEditFileToMerge->Text().empty()) {
    Notebook->SetPageIndex(1);
    const std::string firstPart = LabeledEditFileToMerge->Text();
    MergeFiles(firstPart, MergedOutputPath(firstPart, LabeledEditMergedOutputFile->Text()));
    ProgressBar->SetPosition(0);
  }
}

void TFormPrincipal::LabelUpdateClick(QObject*) { desktop_.OpenUrl(this, setup_.updateUrl); }

void TFormPrincipal::XMLPropStorageRestoreProperties(QObject*) {
  // Entry 0 is the default split size and entry 1 the default operation;
  // XMLPropStorageSavingProperties writes them in the same places.
  EditDefaultSplitSize->setText(QString::fromStdString(XMLPropStorage.StoredValues[0].Value));
  // SetItemIndex throws on an index outside the three items, such as 3, and the default operation
  // then does not run.
  RadioGroup->SetItemIndex(ParseInt32(XMLPropStorage.StoredValues[1].Value));
  // Comes last because it works from the two values just restored.
  RunDefaultOperation();
}

void TFormPrincipal::XMLPropStorageSavingProperties(QObject*) {
  // Input still waiting reaches the controls before they are read, so the last keystrokes are
  // saved too.
  ProcessPendingEvents();
  XMLPropStorage.StoredValues[0].Value = DefaultSplitSizeText();
  XMLPropStorage.StoredValues[1].Value = std::to_string(RadioGroup->ItemIndex());
}

// Decides whether this start shows a window. An explicit operation, or a file with the default
// operation Split or Merge, is carried out and the program then asks to end; without a file, or
// with None, WindowState tells ShowFirstTime to show the window.
void TFormPrincipal::RunDefaultOperation() {
  const auto terminate = [this] {
    if (RequestTermination) RequestTermination();
  };
  if (CommandLine.operation != RequestedOperation::Default) {
    ExitStatus = RunRequest(CommandLine, {});
    // Later starts may have handed over requests meanwhile; they have to be answered before the
    // program ends.
    RunQueuedRequests();
    terminate();
    return;
  }
  const std::string argument = CommandLine.files.empty() ? std::string() : CommandLine.files.front();
  if (argument.empty() || !RunOperation(RadioGroup->ItemIndex(), argument)) {
    WindowState = wsNormal;
    return;
  }
  RunQueuedRequests();
  terminate();
}

// Returns false only when there is no operation to run, as with None (2) or no choice (-1). A
// wrong name for a merge is reported and still counts as handled, so the caller does not open the
// window for it.
bool TFormPrincipal::RunOperation(int operation, const std::string& file) {
  switch (operation) {
    case 0:
      ReadFileSizeText(file);
      // Fills the split-size field that the next line reads and the number of parts that
      // NumberOfParts() gives, even while the window is hidden.
      ShowDefaultSplitSizeWithItsParts();
      SplitFile(file, ParseInt32(LabeledEditSplitSize->Text()));
      return true;
    case 1:
      if (!IsFirstPartName(file)) {
        desktop_.ShowMessage(this, "First file must have an extension _1");
        return true;
      }
      FileToMerge = file;
      MergeFiles(file, MergedOutputPath(file, MergedFileName(file)));
      return true;
    default:
      return false;
  }
}

// Runs the request file by file and gives the exit status. A failure the user does not cancel sets
// 217, and the loop goes on: with three files of which the second fails, the first and third are
// still done and the result is 217. The reply is used here only when the process is about to end;
// otherwise the caller answers.
int TFormPrincipal::RunRequest(const Request& request, const std::function<void(int)>& reply) {
  const int operation = request.operation == RequestedOperation::Split   ? 0
                        : request.operation == RequestedOperation::Merge ? 1
                                                                         : RadioGroup->ItemIndex();
  // The default operation takes at most one file, the explicit ones take the whole list.
  const size_t count = request.operation == RequestedOperation::Default
                           ? std::min<size_t>(request.files.size(), 1)
                           : request.files.size();
  int status = 0;
  for (size_t i = 0; i < count; ++i) {
    try {
      // Each file as if the program had been started with it alone: no size of the one
      // before may stand in for a size that cannot be read.
      if (operation == 0) FileSizeText.clear();
      RunOperation(operation, request.files[i]);
    } catch (const std::exception& e) {
      if (!desktop_.ShowError(this, e.what())) {
        // Ended at once, as Cancel always does; the requester is told so first.
        if (reply) reply(0);
        desktop_.EndProcess(0);
        return 0;
      }
      status = 217;
    }
    if (isVisible()) ProgressBar->SetPosition(0);
  }
  return status;
}

// Only queues the request and returns. The zero timer starts it from the event loop, outside the
// code that delivered it. While the window is hidden no timer is set, and RunQueuedRequests or
// ShowFirstTime picks the queue up.
void TFormPrincipal::Receive(Request request, std::function<void(int)> reply) {
  queue_.push_back({std::move(request), std::move(reply)});
  // In command-line mode the operation runs them before it ends.
  if (isVisible()) QTimer::singleShot(0, this, [this] { RunQueuedRequestsWhenIdle(); });
}

// Takes in events before the first look at the queue and after each request, so that one arriving
// during the last run is still served.
void TFormPrincipal::RunQueuedRequests() {
  ProcessPendingEvents();
  while (!queue_.empty()) {
    RunNextRequest();
    ProcessPendingEvents();
  }
}

void TFormPrincipal::RunQueuedRequestsWhenIdle() {
  // Not inside an operation, a save, a modal box or a dialog: the request would run in the
  // middle of them.
  if (busy_ > 0 || QThread::currentThread()->loopLevel() > 1) {
    // Tries again in a tenth of a second. The main event loop is level 1, so a higher level means
    // that a dialog or another nested loop is open.
    QTimer::singleShot(100, this, [this] { RunQueuedRequestsWhenIdle(); });
    return;
  }
  while (!queue_.empty()) RunNextRequest();
}

void TFormPrincipal::RunNextRequest() {
  const PendingRequest next = std::move(queue_.front());
  // Removed before it runs, because running it processes events that may add to the queue or look
  // at it.
  queue_.pop_front();
  const int operation = RadioGroup->ItemIndex();
  if (next.request.operation != RequestedOperation::Default || operation == 0 || operation == 1) {
    next.reply(RunRequest(next.request, next.reply));
  } else if (!isVisible()) {
    // A bare start with the default operation None wants a window of its own.
    next.reply(kRequestNotTaken);
  } else {
    // Without a default operation a file handed over is what a drop on the Split page is.
    bool done = false;
    Guarded([&] {
      Notebook->SetPageIndex(0);
      // SetPageIndex emits no signal, so Execute would stay disabled if the Configurations or
      // About page had been shown.
      NotebookPageChanged(Notebook);
      // Without a file the request just brings the window to the front.
      if (!next.request.files.empty()) FormDropFiles(this, {next.request.files.front()});
      done = true;
    });
    raise();
    activateWindow();
    // Guarded swallows the failure, so done, set as the handler's last step, is what tells success
    // from failure.
    next.reply(done ? 0 : 217);
  }
}

// Restores the settings, which also runs any operation the command line asks for, and shows the
// window only if WindowState was set to normal meanwhile.
void TFormPrincipal::ShowFirstTime() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Creates the native window while it is still hidden; without it windowHandle() would be null.
    create();
    // Centres the window in the area free of panels: with 1920 by 1080 from the origin the centre
    // is (959, 539), less half of 300 by 200 gives (809, 439).
    windowHandle()->setFramePosition(screen->availableGeometry().center() -
                                     QPoint(width() / 2, height() / 2));
  }
  XMLPropStorage.RestoreSettings();
  if (WindowState == wsNormal) {
    show();
    // Requests that came while the window was hidden got no timer from Receive, so they are
    // started here.
    if (!queue_.empty()) QTimer::singleShot(0, this, [this] { RunQueuedRequestsWhenIdle(); });
  }
}

// Marks the form busy, shows the wait cursor and passes the form itself to the function that does
// the work. Both marks are taken back however the call ends, by exception too.
void TFormPrincipal::SplitFile(const std::string& source, int32_t splitSize) {
  const BusyScope busy(busy_);
  const BusyCursor cursor(*this, operations_);
  // The namespace is needed: the member of the same name would hide the free function.
  quarvel::SplitFile(*this, source, splitSize);
}

void TFormPrincipal::MergeFiles(const std::string& firstPart, const std::string& output) {
  const BusyScope busy(busy_);
  const BusyCursor cursor(*this, operations_);
  quarvel::MergeFiles(*this, firstPart, output);
}

int32_t TFormPrincipal::NumberOfParts() { return SpinEditNumberOfParts->Value(); }
int TFormPrincipal::ProgressPosition() { return ProgressBar->Position(); }
void TFormPrincipal::SetProgressPosition(int p) { ProgressBar->SetPosition(p); }

// The point between parts where everything held back may run: first the input, then the drops. A
// handler started here can change the form or start another operation, so callers must not count
// on unchanged controls afterwards.
void TFormPrincipal::ProcessPendingEvents() {
  // What came during the last part, held back until here, now runs in its turn.
  heldInput_.Release();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  std::vector<std::vector<std::string>> drops;
  // Handling a drop may open a message box whose events bring further drops; the swap keeps them
  // out of the list being walked.
  drops.swap(heldDrops_);
  // Each drop is guarded by itself, so a failure in one does not lose the next.
  for (const auto& names : drops) Guarded([&] { FormDropFiles(this, names); });
}

// Moves the bar within one part and lets the window repaint, without letting the user change
// anything in the middle of the part.
void TFormPrincipal::PartProgress(int from, int to, int64_t copied, int64_t total) {
  if (!isVisible()) return;
  const auto now = std::chrono::steady_clock::now();
  // Called too soon after the last pause it does nothing, so frequent calls cost little. The
  // steady clock is not upset by a change of the system time.
  if (now - lastPause_ < PauseInterval) return;
  lastPause_ = now;
  // From 20 to 40 with 512 of 1024 bytes copied gives 20 + 20 * 512 / 1024 = 30. The minimum keeps
  // the bar from passing its end if more is copied than expected.
  ProgressBar->ShowDrawn(from + static_cast<int>((to - from) * std::min(copied, total) / total));
  // Painting and the window manager's questions only: input, a close and a drop that come
  // now are held for the next point between parts, and requests from later starts wait.
  const PauseScope holding(heldInput_.holding);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::ExcludeSocketNotifiers);
  // Runs while input is still being held.
  if (OnPause) OnPause();
}

void TFormPrincipal::keyPressEvent(QKeyEvent* event) {
  // Enter on the Split or Merge page is Execute, as a dialog's default button would be.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && Notebook->PageIndex() <= 1 && ButtonExecute->isEnabled()) {
    // click() takes the same way as the mouse, through the signal connected in BuildControls.
    ButtonExecute->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TFormPrincipal::closeEvent(QCloseEvent* event) {
  // The window stays as it is; the application ends once the save has gone through.
  event->ignore();
  bool saved = false;
  // Saving processes pending events; the busy count keeps queued requests from starting during it.
  const BusyScope busy(busy_);
  Guarded([&] {
    XMLPropStorage.SaveSettings();
    saved = true;
  });
  // After a failed save the window stays open and the user can close it again.
  if (saved && RequestTermination) RequestTermination();
}

void TFormPrincipal::dragEnterEvent(QDragEnterEvent* event) {
  // Accepts any URLs at this stage; whether they are local files is checked at the drop.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TFormPrincipal::dropEvent(QDropEvent* event) {
  const std::vector<std::string> names = LocalPaths(event->mimeData());
  if (names.empty()) return;
  // Accepted before the handler runs, as that may wait in a message box.
  event->acceptProposedAction();
  if (heldInput_.holding) {
    // The names are kept as copies, since the event's data is gone once this returns;
    // ProcessPendingEvents handles them later.
    heldDrops_.push_back(names);
    return;
  }
  Guarded([&] { FormDropFiles(this, names); });
}

}  // namespace quarvel
