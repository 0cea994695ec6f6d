// SPDX-License-Identifier: MIT
#include "window/mainwindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "generated/version.h"
#include "window/mnemonics.h"

// The pictures come with the window's code, wherever that is linked, and nothing else names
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
constexpr Box kFileToSplit{7, 22, 248, 25};
constexpr Box kButtonFileToSplitOpen{260, 22, 28, 25};
constexpr Box kOutputFile{7, 66, 248, 25};
constexpr Box kButtonOutputFolder{260, 66, 28, 25};
constexpr Box kLabelNumberOfParts{202, 94, 83, 14};
constexpr Box kSplitSize{7, 110, 189, 23};
constexpr Box kNumberOfParts{202, 110, 86, 23};
constexpr Box kFileToMerge{7, 22, 248, 25};
constexpr Box kButtonFileToMergeOpen{260, 22, 28, 25};
constexpr Box kMergedOutputFile{7, 66, 281, 25};
constexpr Box kRadioGroup{148, 17, 130, 112};
constexpr Box kLabelPartNames{7, 21, 58, 14};
constexpr Box kComboPartNames{66, 17, 80, 22};
constexpr Box kLabelChecksumFile{7, 46, 58, 14};
constexpr Box kComboChecksumFile{66, 42, 80, 22};
constexpr Box kLabelRecovery{7, 71, 58, 14};
constexpr Box kSpinRecovery{66, 67, 80, 22};
constexpr Box kLabel1{7, 92, 83, 14};
constexpr Box kDefaultSplitSize{7, 110, 106, 23};
constexpr Box kButtonSizePresets{114, 110, 24, 23};
constexpr Box kImage1{76, 10, 133, 63};
constexpr Box kLabel2{76, 80, 138, 20};
constexpr Box kLabel4{132, 99, 26, 20};
constexpr Box kLabelUpdate{123, 119, 47, 17};

// The About picture, an uncompressed 256-colour bitmap of our own, read here: Qt's general
// reader first looks through every image plugin installed, which costs the window's start a
// few milliseconds for a picture on a page not even shown. Any other form goes to Qt.
QImage OwnBitmap(const QString& resource) {
  QFile file(resource);
  const QByteArray data = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  const auto at = [&data](qsizetype offset, int bytes) -> int64_t {
    if (offset < 0 || offset + bytes > data.size()) return -1;
    uint32_t value = 0;
    for (int k = bytes - 1; k >= 0; --k) value = value << 8 | uint8_t(data[offset + k]);
    return bytes == 4 ? int64_t(int32_t(value)) : int64_t(value);
  };
  const int64_t pixels = at(10, 4), header = at(14, 4), width = at(18, 4), height = at(22, 4);
  const int64_t colours = at(46, 4) == 0 ? 256 : at(46, 4);
  const bool plain = data.startsWith("BM") && header == 40 && at(26, 2) == 1 && at(28, 2) == 8 &&
                     at(30, 4) == 0 && width > 0 && width <= 4096 && height > 0 && height <= 4096 &&
                     colours > 0 && colours <= 256;
  const int64_t stride = (width + 3) & ~int64_t(3);
  if (!plain || 14 + header + colours * 4 > pixels || pixels + stride * height > data.size()) {
    return QImage(resource);
  }
  QImage image(int(width), int(height), QImage::Format_Indexed8);
  QList<QRgb> table;
  for (int64_t k = 0; k < colours; ++k) {
    const auto* entry = reinterpret_cast<const uint8_t*>(data.constData() + 14 + header + k * 4);
    table.append(qRgb(entry[2], entry[1], entry[0]));
  }
  image.setColorTable(table);
  // Rows are stored bottom up.
  for (int64_t y = 0; y < height; ++y) {
    std::memcpy(image.scanLine(int(height - 1 - y)), data.constData() + pixels + y * stride,
                size_t(width));
  }
  return image;
}

// The picture with its background (the colour of its corner, wherever it reaches the edge)
// made clear, so that no white box stands behind it in a dark theme; the same colour inside
// the drawing stays.
QImage WithClearBackground(const QImage& picture) {
  QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return picture;
  const QRgb background = image.pixel(0, 0);
  std::vector<QPoint> reached;
  const auto reach = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return;
    if (image.pixel(x, y) != background) return;
    image.setPixel(x, y, qRgba(qRed(background), qGreen(background), qBlue(background), 0));
    reached.emplace_back(x, y);
  };
  for (int x = 0; x < image.width(); ++x) reach(x, 0), reach(x, image.height() - 1);
  for (int y = 0; y < image.height(); ++y) reach(0, y), reach(image.width() - 1, y);
  while (!reached.empty()) {
    const QPoint p = reached.back();
    reached.pop_back();
    reach(p.x() + 1, p.y()), reach(p.x() - 1, p.y()), reach(p.x(), p.y() + 1),
        reach(p.x(), p.y() - 1);
  }
  return image;
}

template <class W>
W* Placed(W* widget, const char* name, const Box& box) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(box.left, box.top, box.width, box.height);
  if constexpr (std::is_base_of_v<LabeledLineEdit, W>) widget->PlaceLabel();
  return widget;
}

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
  if (font) label->setFont(*font);
  label->adjustSize();
  return label;
}

// Draws the field's value on the widget whenever the model sets it.
template <class T, class W, class Setter>
void AttachField(Field<T>& field, W* widget, Setter set) {
  field.Attach([widget, set](const T& value) { (widget->*set)(value); });
}

// Local files only, as the bytes the file system knows them by.
std::vector<std::string> LocalPaths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime) return paths;
  for (const QUrl& url : mime->urls()) {
    const QString host = url.host();
    if (!url.isLocalFile() || !(host.isEmpty() || host == QLatin1String("localhost"))) continue;
    const QByteArray bytes =
        QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (!bytes.isEmpty()) paths.push_back(bytes.toStdString());
  }
  return paths;
}

}  // namespace

MainWindow::MainWindow(FormModel& model)
    : QWidget(nullptr), Model(model), jobTimer_(new QTimer(this)) {
  connect(jobTimer_, &QTimer::timeout, this, &MainWindow::PollJob);
  // A job's end is taken up at once, not at the next look (a request of many small files
  // would wait a look each). A full pipe wakes the window already, so a write need not
  // wait; without a pipe (no descriptors left) the looks alone do.
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) == 0) {
    auto* wake = new QSocketNotifier(wakeFds_[0], QSocketNotifier::Read, this);
    connect(wake, &QSocketNotifier::activated, this, [this] {
      char drained[64];
      while (::read(wakeFds_[0], drained, sizeof drained) > 0) {
      }
      PollJob();
    });
  } else {
    wakeFds_[0] = wakeFds_[1] = -1;
  }
  BuildControls();
  AttachToModel();
}

MainWindow::~MainWindow() {
  // The job, if any, has stopped before the pipe it wakes the window by goes.
  Model.DetachView();
  for (const int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

void MainWindow::BuildControls() {
  InitialiseResources();
  setObjectName(QStringLiteral("FormPrincipal"));
  setWindowTitle(QStringLiteral("Quarvel"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  setAcceptDrops(true);
  // The default font is ours to choose: small enough that every caption fits its place.
  setFont(PixelFont(this, kDefaultFontPixels, false));

  Notebook = Placed(new PageTabs(this), "Notebook", kNotebook);
  // The tabs' captions are the model's, which goes by them.
  const auto page = [this](const char* name) {
    auto* widget = new QWidget;
    widget->setObjectName(QString::fromLatin1(name));
    const int index = Notebook->count();
    Notebook->addTab(widget, TrQ(PagesField::Captions[index]));
    return widget;
  };
  PageSplit = page("PageSplit");
  PageMerge = page("PageMerge");
  PageConfig = page("PageConfig");
  PageAbout = page("PageAbout");
  ButtonExecute = Placed(new QPushButton(TrQ("Execute"), this), "ButtonExecute", kButtonExecute);
  ProgressBar = Placed(new OperationProgressBar(this), "ProgressBar", kProgressBar);
  ProgressBar->setFocusPolicy(Qt::NoFocus);

  LabeledEditFileToSplit = Placed(new LabeledLineEdit(TrQ("File to split:"), PageSplit),
                                  "LabeledEditFileToSplit", kFileToSplit);
  ButtonFileToSplitOpen = Placed(new QPushButton(QStringLiteral("..."), PageSplit),
                                 "ButtonFileToSplitOpen", kButtonFileToSplitOpen);
  LabeledEditOutputFile = Placed(new LabeledLineEdit(TrQ("Output file:"), PageSplit),
                                 "LabeledEditOutputFile", kOutputFile);
  LabeledEditOutputFile->SetReadOnly();
  ButtonOutputFolder = Placed(new QPushButton(QStringLiteral("..."), PageSplit),
                              "ButtonOutputFolder", kButtonOutputFolder);
  LabelNumberOfPartsSplit = AutoSized(new QLabel(TrQ("Number of parts:"), PageSplit),
                                      "LabelNumberOfPartsSplit", kLabelNumberOfParts);
  LabeledEditSplitSize = Placed(new LabeledLineEdit(TrQ("Split size:"), PageSplit),
                                "LabeledEditSplitSize", kSplitSize);
  LabeledEditSplitSize->SetReadOnly();
  SpinEditNumberOfParts =
      Placed(new NumberSpinBox(PageSplit), "SpinEditNumberOfParts", kNumberOfParts);
  SpinEditNumberOfParts->setEnabled(false);

  LabeledEditFileToMerge = Placed(new LabeledLineEdit(TrQ("First part to merge:"), PageMerge),
                                  "LabeledEditFileToMerge", kFileToMerge);
  ButtonFileToMergeOpen = Placed(new QPushButton(QStringLiteral("..."), PageMerge),
                                 "ButtonFileToMergeOpen", kButtonFileToMergeOpen);
  LabeledEditMergedOutputFile = Placed(new LabeledLineEdit(TrQ("Output file:"), PageMerge),
                                       "LabeledEditMergedOutputFile", kMergedOutputFile);
  LabeledEditMergedOutputFile->SetReadOnly();

  RadioGroup = Placed(new RadioButtonGroup(TrQ("Default operation"),
                                           {TrQ("Split"), TrQ("Merge"), TrQ("None")}, PageConfig),
                      "RadioGroup", kRadioGroup);
  Label1 = AutoSized(new QLabel(TrQ("Default split size:"), PageConfig), "Label1", kLabel1);
  EditDefaultSplitSize =
      Placed(new QLineEdit(PageConfig), "EditDefaultSplitSize", kDefaultSplitSize);
  EditDefaultSplitSize->setAcceptDrops(false);
  ButtonSizePresets = Placed(new QToolButton(PageConfig), "ButtonSizePresets", kButtonSizePresets);
  ButtonSizePresets->setPopupMode(QToolButton::InstantPopup);
  ButtonSizePresets->setArrowType(Qt::DownArrow);
  auto* presets = new QMenu(ButtonSizePresets);
  for (int i = 0; i < static_cast<int>(std::size(FormModel::kSizePresets)); ++i) {
    connect(presets->addAction(TrQ(FormModel::kSizePresets[i].name)), &QAction::triggered, this,
            [this, i] { Model.Guarded([this, i] { Model.SizePresetChosen(i); }); });
  }
  ButtonSizePresets->setMenu(presets);
  LabelPartNames =
      Placed(new QLabel(TrQ("Part names:"), PageConfig), "LabelPartNames", kLabelPartNames);
  ComboPartNames = Placed(new QComboBox(PageConfig), "ComboPartNames", kComboPartNames);
  ComboPartNames->addItems({QStringLiteral("._1"), QStringLiteral(".001")});
  LabelChecksumFile =
      Placed(new QLabel(TrQ("Checksum:"), PageConfig), "LabelChecksumFile", kLabelChecksumFile);
  ComboChecksumFile = Placed(new QComboBox(PageConfig), "ComboChecksumFile", kComboChecksumFile);
  // As the command line spells it, short enough for the box.
  ComboChecksumFile->addItems({QStringLiteral("SFV"), QStringLiteral("SHA256"), TrQ("None")});
  LabelRecovery = Placed(new QLabel(TrQ("Recovery:"), PageConfig), "LabelRecovery", kLabelRecovery);
  SpinRecovery = Placed(new QSpinBox(PageConfig), "SpinRecovery", kSpinRecovery);
  SpinRecovery->setRange(0, FormModel::kMostRecoveryInWindow);
  SpinRecovery->setSpecialValueText(TrQ("None"));
  // The labels as wide as the longest caption in the user's language, the choices in what
  // is left of the column.
  const std::vector<std::pair<QLabel*, QWidget*>> choices = {{LabelPartNames, ComboPartNames},
                                                             {LabelChecksumFile, ComboChecksumFile},
                                                             {LabelRecovery, SpinRecovery}};
  int captions = 0;
  for (const auto& [label, control] : choices) {
    captions = std::max(captions, label->sizeHint().width());
  }
  captions = std::min(captions, kComboPartNames.left + kComboPartNames.width - kLabel1.left - 56);
  for (const auto& [label, control] : choices) {
    label->setBuddy(control);
    label->resize(captions, label->height());
    const int left = kLabel1.left + captions + 3;
    control->setGeometry(left, control->y(), kComboPartNames.left + kComboPartNames.width - left,
                         control->height());
  }

  GiveMnemonics();

  // One ring through every page in the order of the controls above: from a page's last
  // control Tab reaches Execute, then the tab bar (the controls of hidden pages are passed
  // over).
  QWidget* const tabs = Notebook->tabBar();
  const std::vector<QWidget*> ring = {tabs,
                                      LabeledEditFileToSplit,
                                      ButtonFileToSplitOpen,
                                      LabeledEditOutputFile,
                                      ButtonOutputFolder,
                                      LabeledEditSplitSize,
                                      SpinEditNumberOfParts,
                                      LabeledEditFileToMerge,
                                      ButtonFileToMergeOpen,
                                      LabeledEditMergedOutputFile,
                                      ComboPartNames,
                                      ComboChecksumFile,
                                      SpinRecovery,
                                      RadioGroup,
                                      EditDefaultSplitSize,
                                      ButtonSizePresets,
                                      ButtonExecute,
                                      tabs};
  for (size_t i = 0; i + 1 < ring.size(); ++i) QWidget::setTabOrder(ring[i], ring[i + 1]);
  NameForAssistiveTechnology();
  LabeledEditFileToSplit->setFocus();

  Bind(ButtonFileToSplitOpen, &QPushButton::clicked, &FormModel::ButtonFileToSplitOpenClick);
  Bind(ButtonOutputFolder, &QPushButton::clicked, &FormModel::ButtonOutputFolderClick);
  Bind(ButtonFileToMergeOpen, &QPushButton::clicked, &FormModel::ButtonFileToMergeOpenClick);
  Bind(ButtonExecute, &QPushButton::clicked, &FormModel::ButtonExecuteClick);
}

// From here on the widgets are drawn from the model, starting with what it holds, and what
// the user changes on them goes back to it at once.
void MainWindow::AttachToModel() {
  const auto text = [](TextField& field, LabeledLineEdit* edit) {
    AttachField(field, edit, &LabeledLineEdit::SetText);
  };
  text(Model.LabeledEditFileToSplit, LabeledEditFileToSplit);
  text(Model.LabeledEditOutputFile, LabeledEditOutputFile);
  text(Model.LabeledEditSplitSize, LabeledEditSplitSize);
  text(Model.LabeledEditFileToMerge, LabeledEditFileToMerge);
  text(Model.LabeledEditMergedOutputFile, LabeledEditMergedOutputFile);
  QLineEdit* const defaultSize = EditDefaultSplitSize;
  Model.EditDefaultSplitSize.Attach(
      [defaultSize](const std::string& t) { defaultSize->setText(QString::fromStdString(t)); });
  // A size that reads as none says so where it was typed, and is not saved.
  const QPalette normal = defaultSize->palette();
  Model.DefaultSplitSizeProblem.Attach([defaultSize, normal](const std::string& problem) {
    QPalette palette = normal;
    if (!problem.empty()) {
      palette.setColor(QPalette::Text, QColor(0xc0, 0x1c, 0x28));
    }
    defaultSize->setPalette(palette);
    const QString said = QString::fromStdString(problem);
    defaultSize->setToolTip(said);
    defaultSize->setAccessibleDescription(
        problem.empty() ? TrQ("Bytes in each part of a dropped file") : said);
  });
  AttachField(Model.SpinEditNumberOfParts, SpinEditNumberOfParts, &NumberSpinBox::SetValue);
  AttachField(Model.SpinEditNumberOfParts.Enabled, SpinEditNumberOfParts, &QWidget::setEnabled);
  AttachField(Model.RadioGroup, RadioGroup, &RadioButtonGroup::SetItemIndex);
  AttachField(Model.Notebook, Notebook, &PageTabs::SetPageIndex);
  AttachField(Model.ButtonExecuteEnabled, ButtonExecute, &QWidget::setEnabled);
  Model.ButtonExecuteStops.Attach([this](bool stops) {
    ButtonExecute->setText(stops ? stopCaption_ : executeCaption_);
    ButtonExecute->setAccessibleName(WithoutMnemonic(ButtonExecute->text()));
    ButtonExecute->setAccessibleDescription(
        stops ? TrQ("Stops the split or merge that runs, leaving what was there before")
              : TrQ("Splits or merges the file on the page shown"));
  });
  AttachField(Model.ProgressBar, ProgressBar, &OperationProgressBar::SetPosition);
  // Set from the model, a choice raises no handler: the signals below are the user's alone.
  AttachField(Model.ComboPartNames, ComboPartNames, &QComboBox::setCurrentIndex);
  AttachField(Model.ComboChecksumFile, ComboChecksumFile, &QComboBox::setCurrentIndex);
  Model.SpinRecovery.Attach([this](int32_t count) {
    const QSignalBlocker quiet(SpinRecovery);
    SpinRecovery->setValue(count);
  });
  Model.JobOutcome.Attach(
      [this](const std::string& said) { ProgressBar->ShowOutcome(QString::fromStdString(said)); });

  // What the user changes goes back to the model before its handler runs.
  FormModel* const model = &Model;
  const auto guarded = [model](void (FormModel::*handler)()) {
    model->Guarded([model, handler] { (model->*handler)(); });
  };
  connect(LabeledEditFileToSplit, &QLineEdit::textEdited, this,
          [this] { Model.LabeledEditFileToSplit.Take(LabeledEditFileToSplit->Text()); });
  // Enter emits this before it leaves the field, and then reaches the window as Execute.
  connect(LabeledEditFileToSplit, &QLineEdit::returnPressed, this, [this, guarded] {
    enterReadTheFile_ = Model.TypedFileToSplitIsNew();
    if (enterReadTheFile_) guarded(&FormModel::LabeledEditFileToSplitEntered);
  });
  connect(LabeledEditFileToSplit, &QLineEdit::editingFinished, this,
          [guarded] { guarded(&FormModel::LabeledEditFileToSplitDone); });
  connect(LabeledEditFileToMerge, &QLineEdit::textEdited, this, [this, guarded] {
    Model.LabeledEditFileToMerge.Take(LabeledEditFileToMerge->Text());
    guarded(&FormModel::LabeledEditFileToMergeEdited);
  });
  connect(EditDefaultSplitSize, &QLineEdit::textEdited, this, [this, guarded] {
    Model.EditDefaultSplitSize.Take(EditDefaultSplitSize->text().toStdString());
    guarded(&FormModel::EditDefaultSplitSizeEdited);
  });
  connect(ComboPartNames, &QComboBox::activated, this, [this, guarded](int index) {
    Model.ComboPartNames.Take(index);
    guarded(&FormModel::ComboPartNamesChange);
  });
  connect(ComboChecksumFile, &QComboBox::activated, this,
          [this](int index) { Model.ComboChecksumFile.Take(index); });
  connect(SpinRecovery, &QSpinBox::valueChanged, this,
          [this](int count) { Model.SpinRecovery.Take(count); });
  connect(SpinEditNumberOfParts, &NumberSpinBox::ChangedByUser, this, [this, guarded] {
    Model.SpinEditNumberOfParts.Take(SpinEditNumberOfParts->Value());
    guarded(&FormModel::SpinEditNumberOfPartsChange);
  });
  // However the About page comes first, it is there before it shows.
  connect(Notebook, &QTabWidget::currentChanged, this, [this](int index) {
    if (index == PagesField::About) BuildAboutPage();
  });
  connect(Notebook, &PageTabs::PageChangedByUser, this, [this, guarded] {
    Model.Notebook.Take(Notebook->PageIndex());
    guarded(&FormModel::NotebookPageChanged);
  });
  connect(RadioGroup, &RadioButtonGroup::ChangedByUser, this,
          [this] { Model.RadioGroup.Take(RadioGroup->ItemIndex()); });

  Model.SetView(this);
  // Nothing waits for a job here: the window's own loop answers all along.
  Model.SetPendingEvents(nullptr);
}

void MainWindow::GiveMnemonics() {
  // The tabs and the button below them are at hand on every page; Execute and Stop share a
  // place, and each has a letter of its own.
  QString everywhere;
  for (int i = 0; i < Notebook->count(); ++i) {
    Notebook->setTabText(i, WithMnemonic(Notebook->tabText(i), everywhere));
  }
  executeCaption_ = WithMnemonic(TrQ("Execute"), everywhere);
  stopCaption_ = WithMnemonic(TrQ("Stop"), everywhere);
  ButtonExecute->setText(executeCaption_);
  // Each page's captions, which take their fields' focus, while it shows.
  LabelNumberOfPartsSplit->setBuddy(SpinEditNumberOfParts);
  Label1->setBuddy(EditDefaultSplitSize);
  const auto page = [&everywhere](const std::vector<QWidget*>& captions) {
    QString taken = everywhere;
    for (QWidget* widget : captions) {
      if (auto* edit = qobject_cast<LabeledLineEdit*>(widget)) widget = edit->EditLabel();
      if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(WithMnemonic(label->text(), taken));
      } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(WithMnemonic(button->text(), taken));
      }
    }
  };
  page({LabeledEditFileToSplit, LabeledEditOutputFile, LabelNumberOfPartsSplit,
        LabeledEditSplitSize});
  page({LabeledEditFileToMerge, LabeledEditMergedOutputFile});
  std::vector<QWidget*> config = {LabelPartNames, LabelChecksumFile, LabelRecovery, Label1};
  for (QAbstractButton* radio : RadioGroup->findChildren<QAbstractButton*>()) {
    config.push_back(radio);
  }
  page(config);
}

void MainWindow::NameForAssistiveTechnology() {
  const auto name = [](QWidget* widget, const QString& text, const QString& description = {}) {
    widget->setAccessibleName(text);
    if (!description.isEmpty()) widget->setAccessibleDescription(description);
  };
  name(Notebook, TrQ("Pages"));
  name(LabeledEditFileToSplit, TrQ("File to split"));
  name(ButtonFileToSplitOpen, TrQ("Choose the file to split…"));
  name(ButtonOutputFolder, TrQ("Choose the folder for the parts…"),
       TrQ("The parts go beside the file unless a folder is chosen"));
  name(LabeledEditOutputFile, TrQ("Output file"), TrQ("The name of the first part"));
  name(LabeledEditSplitSize, TrQ("Split size"), TrQ("Bytes in each part"));
  name(SpinEditNumberOfParts, TrQ("Number of parts"),
       QString::fromStdString(
           Fill(Tr("{0} to {1}; the split size follows"),
                {std::to_string(SpinField::Minimum), std::to_string(SpinField::Maximum)})));
  name(LabeledEditFileToMerge, TrQ("First part to merge"), TrQ("A file whose name ends in ._1"));
  name(ButtonFileToMergeOpen, TrQ("Choose the first part to merge…"));
  name(LabeledEditMergedOutputFile, TrQ("Output file"), TrQ("The file the parts are joined into"));
  name(RadioGroup, TrQ("Default operation"),
       TrQ("What opening a file with Quarvel does: split it, merge its run, or show the window"));
  name(EditDefaultSplitSize, TrQ("Default split size"),
       TrQ("Bytes in each part of a dropped file"));
  name(ButtonSizePresets, TrQ("Sizes for common limits"),
       TrQ("A FAT32 stick, a CD, a DVD, or a mail's attachment limit"));
  ButtonSizePresets->menu()->setAccessibleName(TrQ("Sizes for common limits"));
  name(ComboPartNames, TrQ("Part names"),
       TrQ("NAME._1, NAME._2, ... or NAME.001, NAME.002, ..., as 7-Zip names its volumes"));
  name(ComboChecksumFile, TrQ("Checksum file"),
       TrQ("The file beside the parts that every checker reads: SFV, SHA-256 or none"));
  // A choice's list of items is a control of its own to assistive technology.
  for (QComboBox* combo : {ComboPartNames, ComboChecksumFile}) {
    combo->view()->setAccessibleName(combo->accessibleName());
  }
  name(SpinRecovery, TrQ("Recovery slices"),
       TrQ("A PAR2 set from which this many lost parts are rebuilt; none by default"));
  name(ButtonExecute, TrQ("Execute"), TrQ("Splits or merges the file on the page shown"));
  name(ProgressBar, TrQ("Progress"));
}

void MainWindow::BuildAboutPage() {
  if (Image1) return;
  Image1 = Placed(new QLabel(PageAbout), "Image1", kImage1);
  Image1->setPixmap(
      QPixmap::fromImage(WithClearBackground(OwnBitmap(QStringLiteral(":/quarvel/about.bmp")))));
  Image1->setScaledContents(true);
  Label2 = AutoSized(new QLabel(QStringLiteral("Quarvel"), PageAbout), "Label2", kLabel2,
                     PixelFont(this, 16, false));
  Label4 = AutoSized(new QLabel(QStringLiteral(QUARVEL_VERSION), PageAbout), "Label4", kLabel4,
                     PixelFont(this, 16, true));
  LabelUpdate = AutoSized(new LinkLabel(TrQ("update"), PageAbout), "LabelUpdate", kLabelUpdate,
                          PixelFont(this, 13, true));
  LabelUpdate->setCursor(Qt::PointingHandCursor);
  // Children made after their page may have shown show only when told to.
  for (QWidget* widget : std::initializer_list<QWidget*>{Image1, Label2, Label4, LabelUpdate}) {
    widget->show();
  }
  // In the ring between the Configurations page's last control and Execute.
  QWidget::setTabOrder(ButtonSizePresets, LabelUpdate);
  QWidget::setTabOrder(LabelUpdate, ButtonExecute);
  Image1->setAccessibleName(QStringLiteral("Quarvel"));
  LabelUpdate->setAccessibleDescription(TrQ("Opens the project's page in the web browser"));
  Bind(LabelUpdate, &LinkLabel::Clicked, &FormModel::LabelUpdateClick);
}

void MainWindow::Centre() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    create();
    windowHandle()->setFramePosition(screen->availableGeometry().center() -
                                     QPoint(width() / 2, height() / 2));
  }
}

void MainWindow::ShowStarted() {
  if (!windowHandle()) Centre();
  show();
  // The About page, with its picture and its fonts of other sizes, once the window is up:
  // nothing of it shows before its tab is chosen, which builds it at once if it comes first.
  QTimer::singleShot(0, this, [this] { BuildAboutPage(); });
  ScheduleQueuedRequests();
}

void MainWindow::ScheduleQueuedRequests() {
  QTimer::singleShot(0, this, [this] { RunQueuedRequestsWhenIdle(); });
}

void MainWindow::RunQueuedRequestsWhenIdle() {
  // Not inside a modal box or a dialog either: the request would run in the middle of it.
  if (QThread::currentThread()->loopLevel() > 1 || !Model.RunQueuedRequestsIfIdle()) {
    QTimer::singleShot(100, this, [this] { RunQueuedRequestsWhenIdle(); });
  }
}

void MainWindow::Raise() {
  raise();
  activateWindow();
}

void MainWindow::OperationRuns(bool running) {
  if (!running) {
    unsetCursor();
    // The user asked to stop and close: now that it has stopped, the window closes.
    if (closeWhenStopped_) QTimer::singleShot(0, this, [this] { close(); });
    closeWhenStopped_ = false;
  } else if (isVisible()) {
    setCursor(Qt::WaitCursor);
  }
  // The figure only while there is something to count; then what the job came to.
  ProgressBar->ShowRunning(running);
}

void MainWindow::OperationEnded(const std::string& summary, const std::string& body,
                                const std::string& folder, bool done, double seconds) {
  (void)done;
  // Whoever turned to another window meanwhile is told that this one is done.
  if (isVisible() && !isActiveWindow()) QApplication::alert(this);
  if (seconds >= NotifyAfterSeconds && OnNotify) OnNotify(summary, body, folder);
}

void MainWindow::WatchJob() {
  jobLoopLevel_ = QThread::currentThread()->loopLevel();
  jobTimer_->start(PollInterval);
}

void MainWindow::WakeForJob() {
  // A byte down the window's own pipe: the job's thread touches nothing of Qt's, and the
  // write orders what it did before the window's read of it.
  const char wake = 1;
  while (wakeFds_[1] >= 0 && ::write(wakeFds_[1], &wake, 1) < 0 && errno == EINTR) {
  }
}

void MainWindow::PollJob() {
  // A box or dialog opened over the window meanwhile is answered before the job's end is
  // taken up: what follows it (a box of its own, the next file) would open under that one,
  // and an answer given there (stop, a file chosen) is to count for the job it was given in.
  if (QThread::currentThread()->loopLevel() > jobLoopLevel_ && Model.JobFinished()) return;
  if (!Model.PollJob()) jobTimer_->stop();
  if (OnPoll) OnPoll();
}

void MainWindow::PartProgress(int from, int to, int64_t copied, int64_t total) {
  if (!isVisible()) return;
  // In floating point: a part's bytes times the span would overflow for the largest parts.
  const double share = total > 0 ? static_cast<double>(std::min(copied, total)) / total : 1.0;
  ProgressBar->ShowDrawn(from + static_cast<int>((to - from) * share));
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Enter on the Split or Merge page is Execute, as a dialog's default button would be;
  // never Stop, which only a click or its own key asks for.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && std::exchange(enterReadTheFile_, false)) return;
  if (enter && Notebook->PageIndex() <= 1 && ButtonExecute->isEnabled() && !Model.Running()) {
    ButtonExecute->click();
    return;
  }
  // Escape closes an idle window, as closing it does.
  if (event->key() == Qt::Key_Escape && !Model.Running()) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window stays as it is; the application ends once the save has gone through.
  event->ignore();
  if (Model.Running()) {
    // Closed half-way, a job would leave the user guessing what it did: ask, and stop it
    // cleanly at its next chunk if so.
    if (closeWhenStopped_ || !Model.ConfirmStop()) return;
    closeWhenStopped_ = true;
    Model.RequestStop();
    return;
  }
  Model.Close();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  const std::vector<std::string> names = LocalPaths(event->mimeData());
  if (names.empty()) return;
  event->acceptProposedAction();
  Model.Guarded([&] { Model.FormDropFiles(names); });
}

}  // namespace quarvel
