// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDialog>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionSpinBox>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/splitmerge.h"
#include "engine/translate.h"
#include "form/messages.h"
#include "generated/version.h"
#include "tests/fakedesktop.h"
#include "tests/testfiles.h"
#include "window/mainwindow.h"
#include "window/mnemonics.h"
#include "window/notifications.h"
#include "window/progresswindow.h"
#include "window/qtdesktop.h"

namespace quarvel {
namespace {

using testing::Exists;
using testing::FakeDesktop;
using testing::ReadAll;
using testing::WriteAll;

// The program's own file, as the window is told it: the test's, which is there to be read.
std::string OwnExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
constexpr char kUpdateUrl[] = "https://example.org/quarvel";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The languages of the catalogues, and English.
constexpr const char* kLocales[] = {"C",           "en_US.UTF-8", "de_DE.UTF-8", "es_ES.UTF-8",
                                    "fr_FR.UTF-8", "it_IT.UTF-8", "pt_BR.UTF-8"};

// Speaks a locale's language with the build's catalogues while it lives, as the program does
// once it has bound them; afterwards the test process speaks as it did before.
class Speaking {
 public:
  explicit Speaking(const char* locale) : before_(std::setlocale(LC_ALL, nullptr)) {
    if (const char* language = std::getenv("LANGUAGE")) language_ = language;
    ::unsetenv("LANGUAGE");
    ::bindtextdomain(kTextDomain, QUARVEL_LOCALE_DIR);
    ::bind_textdomain_codeset(kTextDomain, "UTF-8");
    known_ = std::setlocale(LC_ALL, locale) != nullptr;
  }
  ~Speaking() {
    std::setlocale(LC_ALL, before_.c_str());
    if (language_) ::setenv("LANGUAGE", language_->c_str(), 1);
  }
  Speaking(const Speaking&) = delete;
  Speaking& operator=(const Speaking&) = delete;
  // False where the system lacks the locale (the test command generates them).
  bool known() const { return known_; }

 private:
  std::string before_;
  std::optional<std::string> language_;
  bool known_ = false;
};

// Long enough for any test's job under the sanitizers.
constexpr int kJobTimeoutMs = 60000;

class WindowTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    NewWindow();
  }
  // A window over a model as the program creates them, with its settings file in the
  // test's folder.
  void NewWindow() {
    window_.reset();
    model_ = std::make_unique<FormModel>(
        desktop_, WindowSetup{Path("quarvel.xml"), OwnExecutable(), kUpdateUrl, {}});
    window_ = std::make_unique<MainWindow>(*model_);
  }
  void TearDown() override {
    Release();
    window_.reset();
    model_.reset();
    TempDirTest::TearDown();
  }

  // The program's start: the model starts (reading the settings, running the command line),
  // then the window shows when the start left it to be shown.
  void StartAndShow() {
    window_->Model.Start();
    if (window_->Model.WindowState == StartState::Normal) window_->ShowStarted();
  }
  // The first show with no settings file: the default split size 695000 and "Split".
  void ShowWindow() {
    StartAndShow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // And the About page, which follows the first show.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w().LabelUpdate != nullptr; }, 5000));
  }

  MainWindow& w() { return *window_; }

  std::string File(const std::string& name, size_t size) {
    WriteAll(Path(name), testing::RandomBytes(size));
    return Path(name);
  }

  void ClickTab(int index) {
    QTabBar* bar = w().Notebook->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  }

  void ClickSpinArrow(bool up) {
    NumberSpinBox* spin = w().SpinEditNumberOfParts;
    QStyleOptionSpinBox option;
    option.initFrom(spin);
    option.rect = spin->rect();
    option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame |
                         QStyle::SC_SpinBoxEditField;
    option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
    option.frame = true;
    const QRect arrow = spin->style()->subControlRect(
        QStyle::CC_SpinBox, &option, up ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown, spin);
    QTest::mouseClick(spin, Qt::LeftButton, {}, arrow.center());
  }

  void TypeIntoSpin(const QString& text) {
    w().SpinEditNumberOfParts->selectAll();
    QTest::keyClicks(w().SpinEditNumberOfParts, text);
  }

  // Drops the local files (or any URLs) on the window as the desktop would.
  void Drop(const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint at(150, 100);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &drop);
  }
  void DropFile(const std::string& path) { Drop({QUrl::fromLocalFile(Q(path))}); }

  void ChooseWithSplitButton(std::optional<std::string> answer) {
    desktop_.openAnswers.push_back(std::move(answer));
    QTest::mouseClick(w().ButtonFileToSplitOpen, Qt::LeftButton);
  }
  void ChooseWithMergeButton(std::optional<std::string> answer) {
    desktop_.openAnswers.push_back(std::move(answer));
    QTest::mouseClick(w().ButtonFileToMergeOpen, Qt::LeftButton);
  }
  // A click on Execute, and the job it started, if any, to its end.
  void Execute() {
    QTest::mouseClick(w().ButtonExecute, Qt::LeftButton);
    WaitForTheJob();
  }
  void WaitForTheJob() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w().Model.Running(); }, kJobTimeoutMs));
  }
  // The next job waits at its first pause, on its own thread, until Release: what the test
  // does meanwhile happens while it runs.
  void HoldTheNextJob() {
    held_ = true;
    w().Model.OnWorkerPause = [this] {
      while (held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  void Release() { held_ = false; }
  std::atomic<bool> held_{false};
  // A file of that size that takes no room on the disk.
  static void Sparse(const std::string& path, uintmax_t size) {
    WriteAll(path, "");
    std::filesystem::resize_file(path, size);
  }
  // The names in the test's folder, hidden ones included.
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // As the user types into a field: the text, then the signal the typing raises.
  static void Type(QLineEdit* edit, const std::string& text) {
    edit->setText(Q(text));
    emit edit->textEdited(edit->text());
  }

  // The texts of the five file fields, the spin edit and its enabled flag, as one line.
  std::string Fields() {
    return w().LabeledEditFileToSplit->Text() + "|" + w().LabeledEditOutputFile->Text() + "|" +
           w().LabeledEditSplitSize->Text() + "|" +
           std::to_string(w().SpinEditNumberOfParts->Value()) +
           (w().SpinEditNumberOfParts->isEnabled() ? "e" : "d") + "|" +
           w().LabeledEditFileToMerge->Text() + "|" + w().LabeledEditMergedOutputFile->Text();
  }

  FakeDesktop desktop_;
  std::unique_ptr<FormModel> model_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, AFreshWindowHasEveryControlAndDoesNothingOnExecute) {
  ShowWindow();
  for (const char* name : {"Notebook",
                           "PageSplit",
                           "PageMerge",
                           "PageConfig",
                           "PageAbout",
                           "LabeledEditFileToSplit",
                           "ButtonFileToSplitOpen",
                           "LabeledEditOutputFile",
                           "ButtonOutputFolder",
                           "LabelNumberOfPartsSplit",
                           "LabeledEditSplitSize",
                           "SpinEditNumberOfParts",
                           "LabeledEditFileToMerge",
                           "ButtonFileToMergeOpen",
                           "LabeledEditMergedOutputFile",
                           "ComboPartNames",
                           "ComboChecksumFile",
                           "SpinRecovery",
                           "RadioGroup",
                           "Label1",
                           "EditDefaultSplitSize",
                           "ButtonSizePresets",
                           "Image1",
                           "Label2",
                           "Label4",
                           "LabelUpdate",
                           "ButtonExecute",
                           "ProgressBar"}) {
    EXPECT_NE(w().findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  }
  EXPECT_EQ(Fields(), "|||1d||");
  EXPECT_TRUE(w().ButtonExecute->isEnabled());
  Execute();
  EXPECT_TRUE(desktop_.messages.empty());
  EXPECT_TRUE(desktop_.errors.empty());
  EXPECT_EQ(w().Model.fileToSplit() + w().Model.fileToMerge(), "");
  EXPECT_FALSE(w().Model.fileSize());
  // The About page is built after the first show, unless it is chosen before: then at once,
  // and shown whole.
  NewWindow();
  StartAndShow();
  w().Notebook->setCurrentIndex(PagesField::About);
  ASSERT_NE(w().LabelUpdate, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  for (QWidget* widget :
       std::initializer_list<QWidget*>{w().Image1, w().Label2, w().Label4, w().LabelUpdate}) {
    EXPECT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
  }
}

TEST_F(WindowTest, OpenButtonThenArrowsThenExecuteSplitsIntoTheChosenParts) {
  ShowWindow();
  const std::string report = File("report.pdf", 1000000);
  ChooseWithSplitButton(report);
  EXPECT_EQ(Fields(), report + "|report.pdf._1|1000000|1e||");
  ASSERT_EQ(desktop_.openRequests.size(), 1u);
  EXPECT_EQ(desktop_.openRequests[0].title, "Abrir arquivo existente");
  EXPECT_EQ(desktop_.openRequests[0].filterName, "All files (*.*)");

  Execute();
  EXPECT_EQ(desktop_.messages, std::vector<std::string>{"Number of parts must be at least 2"});
  EXPECT_FALSE(Exists(report + "._1"));

  ClickSpinArrow(true);
  ClickSpinArrow(true);
  EXPECT_EQ(w().LabeledEditSplitSize->Text(), "333334");
  EXPECT_EQ(w().Model.splitSize(), 333334);
  ClickSpinArrow(false);
  EXPECT_EQ(w().LabeledEditSplitSize->Text(), "500000");
  ClickSpinArrow(true);
  Execute();
  EXPECT_EQ(ReadAll(report + "._1").size(), 333334u);
  EXPECT_EQ(ReadAll(report + "._2").size(), 333334u);
  EXPECT_EQ(ReadAll(report + "._3").size(), 333332u);
  EXPECT_EQ(ReadAll(report + "._1") + ReadAll(report + "._2") + ReadAll(report + "._3"),
            ReadAll(report));
  // With the run, by default, the SFV file that cksfv checks it by.
  EXPECT_EQ(std::system(("cd " + dir_ + " && cksfv -q -f report.pdf.sfv >/dev/null").c_str()), 0);
  EXPECT_EQ(w().ProgressBar->Position(), 0);
  EXPECT_TRUE(desktop_.errors.empty());

  // The dialog opens next time in the folder of the file chosen, showing its name.
  desktop_.openAnswers.push_back(std::nullopt);
  QTest::mouseClick(w().ButtonFileToSplitOpen, Qt::LeftButton);
  EXPECT_EQ(desktop_.openRequests[1].initialDirectory, dir_ + "/");
  EXPECT_EQ(desktop_.openRequests[1].fileName, report);
  QTest::mouseClick(w().ButtonFileToSplitOpen, Qt::LeftButton);
  EXPECT_EQ(desktop_.openRequests[2].fileName, "");  // a cancel empties the name
  EXPECT_EQ(desktop_.openRequests[2].initialDirectory, dir_ + "/");
}

TEST_F(WindowTest, DropOnSplitPairsTheDefaultSizeWithItsNumberOfParts) {
  ShowWindow();
  const std::string report = File("report.pdf", 1000000);
  DropFile(report);
  EXPECT_EQ(Fields(), report + "|report.pdf._1|695000|2e||");
  Execute();
  EXPECT_EQ(ReadAll(report + "._1").size(), 695000u);
  EXPECT_EQ(ReadAll(report + "._2").size(), 305000u);
  EXPECT_FALSE(Exists(report + "._3"));

  // 1500 bytes at a default of 1 shows the control's 1000 parts, and writes the 1500 parts
  // that the file needs.
  Type(w().EditDefaultSplitSize, "1");
  const std::string small = File("small.bin", 1500);
  DropFile(small);
  EXPECT_EQ(Fields(), small + "|small.bin._1|1|1000e||");
  Execute();
  EXPECT_TRUE(desktop_.errors.empty());
  EXPECT_EQ(ReadAll(small + "._1500"), ReadAll(small).substr(1499));
  EXPECT_FALSE(Exists(small + "._1501"));
  EXPECT_EQ(w().ProgressBar->Position(), 0);
}

// A drop or a typed path that fails (a file whose size cannot be read, a default split size
// that reads as none) leaves the page as it was, and Execute does what the page shows: the
// file shown before, in the parts shown, after a drop; after a typed path nothing, and it
// says why again.
TEST_F(WindowTest, AFailedDropOrTypedFileLeavesThePageAsItWas) {
  struct Row {
    bool typed;
    std::string defaultSize;
    bool readable;
    bool mergeShown;  // a first part was chosen before, rather than a file to split
    std::string failure;
  };
  const std::string unreadable = Path("unreadable.bin");
  const std::string unopened = "Unable to open file \"" + unreadable + "\"";
  const std::vector<Row> rows = {
      {false, "abc", true, false, "\"abc\" is an invalid integer"},
      {false, "0", true, true, kSplitSizeAtLeastOne},
      {false, "695000", false, false, unopened},
      {true, "abc", true, false, "\"abc\" is an invalid integer"},
      {true, "0", true, false, kSplitSizeAtLeastOne},
      {true, "695000", false, true, unopened},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE((row.typed ? "typed, " : "dropped, ") + row.defaultSize +
                 (row.mergeShown ? ", after a first part" : ""));
    NewWindow();
    ShowWindow();
    const std::string report = File("report.pdf", 1000);
    const std::string first = File("data._1", 3);
    if (row.mergeShown) {
      ChooseWithMergeButton(first);
    } else {
      ChooseWithSplitButton(report);
      ClickSpinArrow(true);
    }
    const std::string before = Fields();
    const SplitPlan splitBefore = w().Model.splitPlan();
    const MergePlan mergeBefore = w().Model.mergePlan();
    Type(w().EditDefaultSplitSize, row.defaultSize);
    const std::string path = row.readable ? File("f.bin", 10000) : unreadable;
    desktop_.errors.clear();
    if (row.typed) {
      Type(w().LabeledEditFileToSplit, path);
      QTest::keyClick(w().LabeledEditFileToSplit, Qt::Key_Return);  // reads it, and says why not
    } else {
      DropFile(path);
    }
    EXPECT_EQ(desktop_.errors, std::vector<std::string>{row.failure});
    // Only what the user typed is new.
    EXPECT_EQ(Fields(), row.typed ? path + before.substr(before.find('|')) : before);
    EXPECT_EQ(w().Model.fileToMerge(), row.mergeShown ? first : "");
    // What Execute will do is as it was, on both pages.
    EXPECT_TRUE(w().Model.splitPlan() == splitBefore);
    EXPECT_TRUE(w().Model.mergePlan() == mergeBefore);

    desktop_.errors.clear();
    Execute();
    EXPECT_EQ(desktop_.errors,
              row.typed ? std::vector<std::string>{row.failure} : std::vector<std::string>{});
    EXPECT_TRUE(desktop_.messages.empty());
    EXPECT_FALSE(Exists(path + "._1"));
    const bool split = !row.typed && !row.mergeShown;
    EXPECT_EQ(Exists(report + "._1"), split);
    if (split) {
      EXPECT_EQ(ReadAll(report + "._1") + ReadAll(report + "._2"), ReadAll(report));
      EXPECT_FALSE(Exists(report + "._3"));
    }
    for (const char* part : {"._1", "._2"}) ::unlink((report + part).c_str());
  }
}

TEST_F(WindowTest, CancelledSplitDialogSwitchesBackToSplitting) {
  ShowWindow();
  ChooseWithSplitButton(std::nullopt);
  EXPECT_EQ(Fields(), "|||1e||");

  const std::string report = File("report.pdf", 1000);
  ChooseWithSplitButton(report);
  const std::string first = File("data._1", 3);
  ChooseWithMergeButton(first);
  EXPECT_EQ(Fields(), "|||1d|" + first + "|data");
  ChooseWithSplitButton(std::nullopt);
  EXPECT_EQ(Fields(), report + "|report.pdf._1|1000|1e||");
  EXPECT_EQ(w().Model.fileToMerge(), first);  // remembered, not shown
}

TEST_F(WindowTest, RefusalsChangeNothing) {
  ShowWindow();
  const std::string first = File("data._1", 3);
  ChooseWithMergeButton(first);
  const std::string before = Fields();
  ChooseWithSplitButton(OwnExecutable());  // the program itself
  EXPECT_EQ(Fields(), before);
  ChooseWithMergeButton(File("data._2", 3));  // not a first part
  EXPECT_EQ(Fields(), before);
  ChooseWithMergeButton(std::nullopt);
  EXPECT_EQ(Fields(), before);
  ClickTab(1);
  DropFile(Path("data._2"));
  EXPECT_EQ(desktop_.messages, std::vector<std::string>{"First file must have an extension 1"});
  EXPECT_EQ(Fields(), before);
  for (int page : {2, 3}) {
    ClickTab(page);
    DropFile(File("x.bin", 3));
    EXPECT_EQ(Fields(), before);
  }
  EXPECT_TRUE(desktop_.errors.empty());

  // Dropped, the program's own file is accepted.
  ClickTab(0);
  DropFile(OwnExecutable());
  EXPECT_EQ(w().Model.fileToSplit(), OwnExecutable());
  EXPECT_TRUE(desktop_.errors.empty());
}

TEST_F(WindowTest, MergeByDropUsesTheFieldsAndWritesBesideTheFirstPart) {
  ShowWindow();
  const std::string report = File("report.pdf", 1000);
  ChooseWithSplitButton(report);
  WriteAll(Path("report.pdf._1"), "one-");
  WriteAll(Path("report.pdf._2"), "two");
  ClickTab(1);
  Drop({QUrl::fromLocalFile(Q(Path("report.pdf._1"))), QUrl::fromLocalFile(Q(Path("zzz")))});
  EXPECT_EQ(Fields(), "|||1e|" + Path("report.pdf._1") + "|report.pdf");
  // The Split page then has nothing to split, and no size of the file it showed.
  EXPECT_EQ(w().Model.fileToSplit(), "");
  EXPECT_FALSE(w().Model.fileSize());
  Execute();
  EXPECT_EQ(ReadAll(report), "one-two");
  EXPECT_EQ(w().ProgressBar->Position(), 0);
  EXPECT_EQ(w().Notebook->PageIndex(), 1);
}

TEST_F(WindowTest, OnlyLocalFilesAreTakenFromADrop) {
  ShowWindow();
  Drop({QUrl("https://example.org/a.bin")});
  EXPECT_EQ(Fields(), "|||1d||");
  // Bytes that are no UTF-8 reach the file system unchanged.
  const std::string odd = Path("caf\xe9.bin");
  WriteAll(odd, "0123456789");
  Drop({QUrl("https://example.org/a.bin"),
        QUrl::fromEncoded("file://" + QByteArray::fromStdString(odd).toPercentEncoding("/"))});
  EXPECT_EQ(w().Model.fileToSplit(), odd);
  EXPECT_EQ(w().Model.fileSize(), 10);
}

TEST_F(WindowTest, TypedNumbersAreClampedAndTextIsIgnored) {
  ShowWindow();
  ChooseWithSplitButton(File("f.bin", 1000));
  struct Row {
    QString typed;
    int value;
    std::string splitSize;
  };
  const std::vector<Row> rows = {
      {"4", 4, "250"}, {"5000", 1000, "1"}, {"abc", 1000, "1"}, {"0", 1, "1000"}, {"7", 7, "148"},
  };
  for (const auto& row : rows) {
    TypeIntoSpin(row.typed);
    EXPECT_EQ(w().SpinEditNumberOfParts->Value(), row.value) << row.typed.toStdString();
    EXPECT_EQ(w().LabeledEditSplitSize->Text(), row.splitSize) << row.typed.toStdString();
  }
  EXPECT_EQ(w().SpinEditNumberOfParts->text(), QStringLiteral("7"));
  TypeIntoSpin("5000");
  EXPECT_EQ(w().SpinEditNumberOfParts->text(), QStringLiteral("5000"));  // not rewritten
  // The program's own value never runs the change handler.
  w().SpinEditNumberOfParts->SetValue(2);
  EXPECT_EQ(w().LabeledEditSplitSize->Text(), "1");
}

TEST_F(WindowTest, PagesSwitchExecuteAndExecuteSwitchesPages) {
  ShowWindow();
  for (int page : {2, 0, 3, 1}) {
    ClickTab(page);
    EXPECT_EQ(w().ButtonExecute->isEnabled(), page < 2) << page;
  }
  // Execute does what the page shown shows: a file to split on the Split page is no merge.
  const std::string report = File("report.pdf", 100);
  ChooseWithSplitButton(report);
  ClickSpinArrow(true);
  ClickTab(1);
  Execute();
  EXPECT_EQ(w().Notebook->PageIndex(), 1);
  EXPECT_FALSE(Exists(report + "._1"));
  EXPECT_TRUE(desktop_.messages.empty());
  ClickTab(0);
  Execute();
  EXPECT_TRUE(Exists(report + "._2"));
  // A page set by the program raises nothing, so a later selection alone decides.
  ClickTab(2);
  w().Model.Notebook.SetPageIndex(0);
  EXPECT_FALSE(w().ButtonExecute->isEnabled());
}

// What the user types is what Execute acts on. A path typed on the Split page is read as a
// dropped file is (the default split size and the number of parts it gives, the other
// operation's fields cleared), however the typing ends and whatever the page showed before;
// a first part typed on the Merge page decides the output, whatever was chosen before.
TEST_F(WindowTest, TypedFilesAreWhatExecuteActsOn) {
  enum class Before { Nothing, Drop, FirstPart };
  enum class Ending { Enter, Leave, Execute };
  struct Row {
    const char* name;
    Before before;
    Ending ending;
  };
  for (const Row& row :
       {Row{"typed alone, then Enter", Before::Nothing, Ending::Enter},
        Row{"after a drop, then Tab", Before::Drop, Ending::Leave},
        Row{"after a first part, then Execute", Before::FirstPart, Ending::Execute}}) {
    SCOPED_TRACE(row.name);
    NewWindow();
    ShowWindow();
    Type(w().EditDefaultSplitSize, "4");
    const std::string dropped = File("dropped.bin", 100);
    const std::string first = File("data._1", 3);
    if (row.before == Before::Drop) DropFile(dropped);
    if (row.before == Before::FirstPart) ChooseWithMergeButton(first);
    const std::string typed = File("typed.bin", 10);
    w().LabeledEditFileToSplit->setFocus();
    Type(w().LabeledEditFileToSplit, typed);
    const std::string shown = typed + "|typed.bin._1|4|3e||";
    if (row.ending == Ending::Enter) {
      // The first Enter reads the path, and the page shows what Execute will do; the second
      // is Execute.
      QTest::keyClick(w().LabeledEditFileToSplit, Qt::Key_Return);
      EXPECT_EQ(Fields(), shown);
      EXPECT_FALSE(Exists(typed + "._1"));
      QTest::keyClick(w().LabeledEditFileToSplit, Qt::Key_Return);
      WaitForTheJob();
    } else {
      if (row.ending == Ending::Leave) {
        QTest::keyClick(w().LabeledEditFileToSplit, Qt::Key_Tab);
        EXPECT_EQ(Fields(), shown);
      }
      Execute();
    }
    EXPECT_TRUE(desktop_.messages.empty());
    EXPECT_TRUE(desktop_.errors.empty());
    EXPECT_EQ(Fields(), shown);
    EXPECT_EQ(w().Model.fileToMerge(), "");
    EXPECT_EQ(ReadAll(typed + "._1") + ReadAll(typed + "._2") + ReadAll(typed + "._3"),
              ReadAll(typed));
    EXPECT_EQ(ReadAll(typed + "._3").size(), 2u);
    EXPECT_FALSE(Exists(dropped + "._1"));
    for (const char* part : {"._1", "._2", "._3"}) ::unlink((typed + part).c_str());
  }

  // An unrelated file under the name chosen before stays as it is.
  const std::string chosen = File("chosen._1", 3);
  WriteAll(Path("chosen"), "keep");
  ClickTab(1);
  ChooseWithMergeButton(chosen);
  WriteAll(Path("other._1"), "abc");
  WriteAll(Path("other._2"), "de");
  Type(w().LabeledEditFileToMerge, Path("other._1"));
  EXPECT_EQ(w().LabeledEditMergedOutputFile->Text(), "other");
  Execute();
  EXPECT_EQ(ReadAll(Path("other")), "abcde");
  EXPECT_EQ(ReadAll(Path("chosen")), "keep");
  // A name that is no first part is refused, and nothing is written.
  Type(w().LabeledEditFileToMerge, Path("other._2"));
  EXPECT_EQ(w().LabeledEditMergedOutputFile->Text(), "");
  Execute();
  EXPECT_EQ(desktop_.messages.back(), "First file must have an extension 1");
  // Another tool's run: 7-Zip's volumes join into the archive they were cut from.
  WriteAll(Path("v.7z.001"), "vol");
  WriteAll(Path("v.7z.002"), "ume");
  Type(w().LabeledEditFileToMerge, Path("v.7z.001"));
  EXPECT_EQ(w().LabeledEditMergedOutputFile->Text(), "v.7z");
  Execute();
  EXPECT_EQ(ReadAll(Path("v.7z")), "volume");
}

// The default split size offers the common limits besides typing: chosen, one is taken as
// if typed, and a dropped file is cut by it.
TEST_F(WindowTest, SizePresetsAreTakenAsTyped) {
  ShowWindow();
  ClickTab(2);
  const QList<QAction*> presets = w().ButtonSizePresets->menu()->actions();
  ASSERT_EQ(presets.size(), 5);
  EXPECT_TRUE(presets[0]->text().startsWith(QStringLiteral("FAT32")));
  presets[0]->trigger();
  EXPECT_EQ(w().EditDefaultSplitSize->text(), QStringLiteral("4294967295"));
  EXPECT_EQ(w().Model.defaultSplitSize(), int64_t{4294967295});
  presets[3]->trigger();
  EXPECT_EQ(w().Model.defaultSplitSize(), 18000000);
  ClickTab(0);
  const std::string data = Path("data.bin");
  Sparse(data, 40000000);
  DropFile(data);
  EXPECT_EQ(Fields(), data + "|data.bin._1|18000000|3e||");
}

// The parts go beside the file unless a folder is chosen, which the page shows and Execute
// writes into; a cancelled choice keeps the one before.
TEST_F(WindowTest, AChosenFolderTakesTheParts) {
  ShowWindow();
  const std::string report = File("report.pdf", 3000);
  const std::string folder = Path("stick");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  desktop_.openAnswers.push_back(folder);
  QTest::mouseClick(w().ButtonOutputFolder, Qt::LeftButton);
  ASSERT_FALSE(desktop_.openRequests.empty());
  EXPECT_TRUE(desktop_.openRequests.back().folder);
  ChooseWithSplitButton(report);
  EXPECT_EQ(w().LabeledEditOutputFile->Text(), folder + "/report.pdf._1");
  QTest::mouseClick(w().ButtonOutputFolder, Qt::LeftButton);  // cancelled
  EXPECT_EQ(desktop_.openRequests.back().initialDirectory, folder);
  EXPECT_EQ(w().LabeledEditOutputFile->Text(), folder + "/report.pdf._1");
  ClickSpinArrow(true);
  Execute();
  EXPECT_TRUE(desktop_.errors.empty());
  EXPECT_EQ(ReadAll(folder + "/report.pdf._1") + ReadAll(folder + "/report.pdf._2"),
            ReadAll(report));
  EXPECT_TRUE(Exists(folder + "/report.pdf.sfv"));
  EXPECT_FALSE(Exists(report + "._1"));
}

// The Configurations page's choices for every split are used by Execute, saved with the
// window, and read back by the next one; an older settings file reads as before.
TEST_F(WindowTest, TheChoicesOfEverySplitAreUsedSavedAndReadBack) {
  ShowWindow();
  EXPECT_EQ(w().ComboPartNames->currentIndex(), 0);
  EXPECT_EQ(w().ComboChecksumFile->currentIndex(), 0);
  EXPECT_EQ(w().SpinRecovery->value(), 0);
  ClickTab(2);
  QTest::keyClick(w().ComboPartNames, Qt::Key_Down);     // .001
  QTest::keyClick(w().ComboChecksumFile, Qt::Key_Down);  // SHA-256
  QTest::keyClick(w().SpinRecovery, Qt::Key_Up);
  QTest::keyClick(w().SpinRecovery, Qt::Key_Up);
  ClickTab(0);
  const std::string report = File("report.pdf", 3000);
  ChooseWithSplitButton(report);
  EXPECT_EQ(w().LabeledEditOutputFile->Text(), "report.pdf.001");
  ClickSpinArrow(true);
  ClickSpinArrow(true);
  Execute();
  EXPECT_TRUE(desktop_.errors.empty());
  EXPECT_EQ(ReadAll(report + ".001") + ReadAll(report + ".002") + ReadAll(report + ".003"),
            ReadAll(report));
  EXPECT_FALSE(Exists(report + "._1"));
  EXPECT_TRUE(Exists(report + ".sha256"));
  EXPECT_FALSE(Exists(report + ".sfv"));
  EXPECT_TRUE(Exists(report + ".vol01+01.par2"));  // two slices: volumes of 1 and 1
  EXPECT_EQ(std::system(("cd '" + dir_ + "' && par2 verify -q -q report.pdf.par2").c_str()), 0);

  w().Model.RequestTermination = [] {};
  w().close();
  const std::string saved = ReadAll(Path("quarvel.xml"));
  for (const char* attribute :
       {"defnaming=\"001\"", "defchecksum=\"sha256\"", "defrecovery=\"2\""}) {
    EXPECT_NE(saved.find(attribute), std::string::npos) << attribute << "\n" << saved;
  }
  NewWindow();
  ShowWindow();
  EXPECT_EQ(w().ComboPartNames->currentIndex(), 1);
  EXPECT_EQ(w().ComboChecksumFile->currentIndex(), 1);
  EXPECT_EQ(w().SpinRecovery->value(), 2);

  // A file of an earlier version, without them: the defaults, and nothing new written.
  const std::string earlier =
      "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"1\" "
      "defspllitsize=\"695000\"/></TApplication>\r\n</CONFIG>\r\n";
  WriteAll(Path("quarvel.xml"), earlier);
  NewWindow();
  ShowWindow();
  EXPECT_EQ(w().ComboPartNames->currentIndex(), 0);
  EXPECT_EQ(w().SpinRecovery->value(), 0);
  w().Model.RequestTermination = [] {};
  w().close();
  EXPECT_EQ(ReadAll(Path("quarvel.xml")), earlier);
}

// Sizes are 64-bit everywhere, and one reader takes every form the Configurations page or a
// stored file may hold.
TEST_F(WindowTest, SizesBeyondFourGigabytesAndUnitsAreTaken) {
  ShowWindow();
  const std::string big = Path("big.img");
  Sparse(big, uintmax_t{5} << 30);
  ChooseWithSplitButton(big);
  ClickSpinArrow(true);
  EXPECT_EQ(w().LabeledEditSplitSize->Text(), "2684354560");
  // Stopped at its first pause: the size reached the engine, and nothing is left behind.
  HoldTheNextJob();
  QTest::mouseClick(w().ButtonExecute, Qt::LeftButton);
  QTest::mouseClick(w().ButtonExecute, Qt::LeftButton);  // Stop
  Release();
  WaitForTheJob();
  EXPECT_TRUE(desktop_.errors.empty());
  EXPECT_FALSE(Exists(big + "._1"));

  ClickTab(2);
  Type(w().EditDefaultSplitSize, "10MB");
  ClickTab(0);
  const std::string data = Path("data.bin");
  Sparse(data, 25000000);
  DropFile(data);
  EXPECT_EQ(Fields(), data + "|data.bin._1|10000000|3e||");
}

TEST_F(WindowTest, ErrorBoxOkGoesOnAndCancelEndsTheProcess) {
  ShowWindow();
  const std::string first = Path("gone._1");
  ClickTab(1);
  WriteAll(first, "x");
  DropFile(first);
  ::unlink(first.c_str());
  Execute();
  EXPECT_EQ(desktop_.errors, std::vector<std::string>{"Unable to open file \"" + first + "\""});
  EXPECT_TRUE(desktop_.endedWith.empty());
  EXPECT_EQ(w().ProgressBar->Position(), 0);  // left where the failure stopped it
  // Cancel ends at once, and work left undone is no success.
  desktop_.answerOk = false;
  Execute();
  EXPECT_EQ(desktop_.endedWith, std::vector<int>{217});
}

// The desktop's notification service, on a bus of the test's own: what it was told.
class FakeNotifications : public QDBusVirtualObject {
 public:
  std::vector<QDBusMessage> calls;
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    calls.push_back(message);
    connection.send(message.createReply(QVariantList{7u}));
    return true;
  }
};

TEST_F(WindowTest, ALongJobsEndReachesTheNotificationService) {
  QProcess daemon;
  daemon.start(
      QStringLiteral("dbus-daemon"),
      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  ASSERT_TRUE(daemon.waitForReadyRead(10000));
  const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
  {
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("service"));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
    FakeNotifications notifications;
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"),
                                              &notifications));
    int opened = 0;
    QDBusConnection us = QDBusConnection::connectToBus(address, QStringLiteral("us"));
    Notify(
        "Done: \"disk.img\"", "Joined\n/tmp/<b>&</b>", [&] { ++opened; }, us);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !notifications.calls.empty(); }, 5000));
    ASSERT_EQ(notifications.calls.size(), 1u);
    const QDBusMessage& call = notifications.calls[0];
    EXPECT_EQ(call.interface(), QStringLiteral("org.freedesktop.Notifications"));
    EXPECT_EQ(call.member(), QStringLiteral("Notify"));
    const QList<QVariant> args = call.arguments();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), QStringLiteral("Quarvel"));
    EXPECT_EQ(args[2].toString(), QStringLiteral("io.github.quarvel.Quarvel"));
    EXPECT_EQ(args[3].toString(), QStringLiteral("Done: \"disk.img\""));
    // A body that looks like markup stays text where the server reads markup.
    EXPECT_EQ(args[4].toString(), QStringLiteral("Joined\n/tmp/&lt;b&gt;&amp;&lt;/b&gt;"));
    EXPECT_EQ(args[5].toStringList(),
              (QStringList{QStringLiteral("open-folder"), QStringLiteral("Open folder")}));
    const QDBusArgument hints = args[6].value<QDBusArgument>();
    QVariantMap hintMap;
    hints >> hintMap;
    EXPECT_EQ(hintMap.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("io.github.quarvel.Quarvel"));
    // The user takes the action: another notification's word does nothing, its own opens.
    for (const uint id : {8u, 7u}) {
      QDBusMessage invoked = QDBusMessage::createSignal(
          QStringLiteral("/org/freedesktop/Notifications"),
          QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
      invoked << id << QStringLiteral("open-folder");
      ASSERT_TRUE(service.send(invoked));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return opened > 0; }, 5000));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(args[7].toInt(), -1);
    service.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("service"));
  QDBusConnection::disconnectFromBus(QStringLiteral("us"));
  daemon.kill();
  daemon.waitForFinished();
}

// In the window, a job of at least the notification's length ends with one; a short one
// does not.
TEST_F(WindowTest, OnlyALongJobEndsWithANotification) {
  ShowWindow();
  std::vector<std::string> notified;
  w().OnNotify = [&](const std::string& summary, const std::string& body,
                     const std::string& folder) {
    notified.push_back(summary + "|" + body + "|" + folder);
  };
  const std::string report = File("report.pdf", 1000);
  ChooseWithSplitButton(report);
  ClickSpinArrow(true);
  Execute();
  EXPECT_TRUE(notified.empty());
  w().NotifyAfterSeconds = 0;
  Execute();
  // What was done, and in its body what it came to and where.
  EXPECT_EQ(notified, std::vector<std::string>{"Split of \"report.pdf\" done|Split into 2 parts\n" +
                                               dir_ + "|" + dir_});
}

// What the real error box shows: the message ended by one dot, then the instructions, on
// lines of their own.
TEST_F(WindowTest, TheErrorBoxAddsTheDotAndTheInstructions) {
  QtDesktop real;
  real.Owner = window_.get();
  for (const std::string message : {"Division by zero", "Done."}) {
    SCOPED_TRACE(message);
    QString shown;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      shown = box->text();
      box->accept();
    });
    real.ShowError(message);
    EXPECT_EQ(shown, Q((message.ends_with(".") ? message : message + ".") +
                       "\n\nPress Ok to ignore and risk data corruption.\nPress Cancel to kill "
                       "the program."));
  }
}

// The real boxes show a text that looks like markup as it is, never as rich text.
TEST_F(WindowTest, BoxesShowMarkupLiterally) {
  const std::string text = "<b>bold</b> <img src=\"/tmp/x.png\">";
  QtDesktop real;
  real.Owner = window_.get();
  for (bool error : {false, true}) {
    SCOPED_TRACE(error);
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      shown = box->text();
      format = box->textFormat();
      box->accept();
    });
    if (error) {
      real.ShowError(text);
    } else {
      real.ShowMessage(text);
    }
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_TRUE(shown.startsWith(Q(text)));
  }
}

// Every tab, Execute and every caption of a field has a mnemonic, none shared by two that
// show at once; Alt with a tab's letter opens its page, with a caption's letter focuses its
// field.
TEST_F(WindowTest, EveryCaptionHasAMnemonicOfItsOwn) {
  ShowWindow();
  const auto letterOf = [](const QString& caption) {
    const qsizetype at = caption.indexOf(QLatin1Char('&'));
    return at >= 0 && at + 1 < caption.size() ? caption[at + 1].toLower() : QChar();
  };
  QString shared;
  for (int i = 0; i < 4; ++i) shared += letterOf(w().Notebook->tabText(i));
  shared += letterOf(w().ButtonExecute->text());
  const std::vector<std::vector<QWidget*>> pages = {
      {w().LabeledEditFileToSplit->EditLabel(), w().LabeledEditOutputFile->EditLabel(),
       w().LabelNumberOfPartsSplit, w().LabeledEditSplitSize->EditLabel()},
      {w().LabeledEditFileToMerge->EditLabel(), w().LabeledEditMergedOutputFile->EditLabel()},
      {w().LabelPartNames, w().LabelChecksumFile, w().LabelRecovery, w().Label1}};
  for (const auto& captions : pages) {
    QString letters = shared;
    for (QWidget* widget : captions) letters += letterOf(qobject_cast<QLabel*>(widget)->text());
    EXPECT_FALSE(letters.contains(QChar()));
    for (QChar letter : letters) EXPECT_EQ(letters.count(letter), 1) << letters.toStdString();
  }
  QTest::keyClick(window_.get(), letterOf(w().Notebook->tabText(2)).toLatin1(), Qt::AltModifier);
  EXPECT_EQ(w().Notebook->PageIndex(), 2);
  QTest::keyClick(window_.get(), letterOf(w().Label1->text()).toLatin1(), Qt::AltModifier);
  EXPECT_TRUE(w().EditDefaultSplitSize->hasFocus());
}

// Escape closes an idle window as closing it does (the settings saved, the application
// asked to end); during a job it neither stops nor asks.
TEST_F(WindowTest, EscapeClosesAnIdleWindow) {
  ShowWindow();
  int terminations = 0;
  w().Model.RequestTermination = [&] { ++terminations; };
  const std::string report = File("report.pdf", 300000);
  ChooseWithSplitButton(report);
  ClickSpinArrow(true);
  QTimer::singleShot(0, window_.get(), [&] { QTest::keyClick(window_.get(), Qt::Key_Escape); });
  Execute();
  EXPECT_EQ(terminations, 0);
  EXPECT_TRUE(desktop_.questions.empty());
  EXPECT_EQ(ReadAll(report + "._1") + ReadAll(report + "._2"), ReadAll(report));
  ::unlink(Path("quarvel.xml").c_str());
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(Exists(Path("quarvel.xml")));
}

// While a job runs, Execute reads Stop, on every page: a click ends the job at its next chunk
// with nothing of it left (the earlier file kept), while Enter, meant for Execute, runs
// nothing inside it and stops nothing.
TEST_F(WindowTest, ExecuteIsStopWhileAJobRuns) {
  for (const bool merge : {false, true}) {
    for (const bool stop : {true, false}) {
      SCOPED_TRACE(std::string(merge ? "merge" : "split") + (stop ? ", stopped" : ", Enter"));
      NewWindow();
      ShowWindow();
      const std::string report = File("report.pdf", 300000);
      const std::string bytes = ReadAll(report);
      if (merge) {
        for (int k = 0; k < 3; ++k) {
          WriteAll(report + "._" + std::to_string(k + 1),
                   bytes.substr(static_cast<size_t>(k) * 100000, 100000));
        }
        WriteAll(report, "earlier");
        ClickTab(1);
        DropFile(report + "._1");
      } else {
        ChooseWithSplitButton(report);
        ClickSpinArrow(true);
        ClickSpinArrow(true);
      }
      const std::set<std::string> before = Listing();
      WriteAll(Path("other._1"), "x");
      std::string during;
      bool enabledElsewhere = false;
      HoldTheNextJob();
      QTimer::singleShot(0, window_.get(), [&] {
        during = w().ButtonExecute->accessibleName().toStdString() + "|" + w().Model.RunningWhat();
        ClickTab(2);
        enabledElsewhere = w().ButtonExecute->isEnabled();
        if (stop) {
          QTest::mouseClick(w().ButtonExecute, Qt::LeftButton);
        } else {
          ClickTab(1);
          Type(w().LabeledEditFileToMerge, Path("other._1"));
          QTest::keyClick(window_.get(), Qt::Key_Return);
        }
        Release();
      });
      Execute();
      // What runs says whether it splits or joins, and names the file.
      EXPECT_EQ(during, merge ? "Stop|Merge into \"report.pdf\"" : "Stop|Split of \"report.pdf\"");
      EXPECT_EQ(w().Model.RunningWhat(), "");
      EXPECT_TRUE(enabledElsewhere);
      EXPECT_EQ(w().ButtonExecute->accessibleName().toStdString(), "Execute");
      // What it came to stands where the bar is, until the next job.
      EXPECT_TRUE(w().ProgressBar->isTextVisible());
      EXPECT_EQ(w().ProgressBar->text().toStdString(), stop    ? "Stopped"
                                                       : merge ? "Joined"
                                                               : "Split into 3 parts");
      EXPECT_TRUE(desktop_.errors.empty());
      EXPECT_TRUE(desktop_.messages.empty());
      EXPECT_FALSE(Exists(Path("other")));
      std::set<std::string> after = Listing();
      after.erase("other._1");
      if (stop) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(ReadAll(report), merge ? "earlier" : bytes);
      } else if (merge) {
        EXPECT_EQ(ReadAll(report), bytes);
      } else {
        EXPECT_EQ(ReadAll(report + "._1") + ReadAll(report + "._2") + ReadAll(report + "._3"),
                  bytes);
      }
      for (const std::string& name : Listing()) {
        if (before.count(name) == 0) ::unlink(Path(name).c_str());
      }
      ::unlink(Path("other._1").c_str());
    }
  }
}

TEST_F(WindowTest, UpdateLinkOpensTheAddressAndProgressIsLimited) {
  ShowWindow();
  ClickTab(3);
  QTest::mouseClick(w().LabelUpdate, Qt::LeftButton);
  EXPECT_EQ(desktop_.openedUrls, std::vector<std::string>{kUpdateUrl});
  for (auto [set, held] : {std::pair{150, 100}, {-3, 0}, {42, 42}}) {
    w().Model.SetProgressPosition(set);
    EXPECT_EQ(w().ProgressBar->Position(), held);
  }
}

// The checksum file the window's splits write is a stored value, read at the first show.
TEST_F(WindowTest, TheStoredChecksumChoiceIsWhatExecuteWrites) {
  struct Row {
    std::string stored;
    const char* written;  // "" for none
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"sha256", "f.sha256", ""},
      {"none", "", ""},
      {"md5", "", "\"md5\" is no checksum file (sfv, sha256 or none)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    for (const char* name : {"f.sfv", "f.sha256"}) ::unlink(Path(name).c_str());
    WriteAll(Path("quarvel.xml"),
             "<CONFIG><TApplication><FormPrincipal defchecksum=\"" + row.stored +
                 "\" defoperation=\"0\" defspllitsize=\"400\"/></TApplication></CONFIG>");
    NewWindow();
    EXPECT_EQ(testing::FailureText([&] { StartAndShow(); }),
              row.failure.empty() ? "(no failure)" : row.failure);
    if (!row.failure.empty()) continue;
    DropFile(File("f", 1000));
    Execute();
    EXPECT_EQ(ReadAll(Path("f._3")).size(), 200u);
    EXPECT_EQ(Exists(Path("f.sha256")), std::string(row.written) == "f.sha256");
    EXPECT_FALSE(Exists(Path("f.sfv")));
  }
}

TEST_F(WindowTest, FirstShowRestoresTheStoredValues) {
  struct Row {
    std::string stored;
    int index;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"-1", -1, ""},
      {"2", 2, ""},
      {"$1", 1, ""},
      {" 1", 1, ""},
      {"abc", 0, "\"abc\" is an invalid integer"},
      {"3", 0, "TRadioGroup Index 3 out of bounds 0-3"},
      {"", 0, "\"\" is an invalid integer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    WriteAll(Path("quarvel.xml"),
             "<CONFIG><TApplication><FormPrincipal defspllitsize=\"12&amp;\" "
             "defoperation=\"" +
                 row.stored + "\"/></TApplication></CONFIG>");
    NewWindow();
    EXPECT_EQ(testing::FailureText([&] { StartAndShow(); }),
              row.failure.empty() ? "(no failure)" : row.failure);
    EXPECT_EQ(w().EditDefaultSplitSize->text(), QStringLiteral("12&"));
    if (row.failure.empty()) {
      EXPECT_EQ(w().RadioGroup->ItemIndex(), row.index);
      EXPECT_TRUE(w().isVisible());
    } else {
      EXPECT_FALSE(w().isVisible());
    }
  }
  // A class's name is no word of a language: every catalogue gives that text as it is.
  WriteAll(Path("quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defoperation=\"3\"/></TApplication></CONFIG>");
  for (const char* locale : kLocales) {
    SCOPED_TRACE(locale);
    Speaking speaking(locale);
    ASSERT_TRUE(speaking.known()) << "the test command generates the locale";
    NewWindow();
    EXPECT_EQ(testing::FailureText([&] { StartAndShow(); }),
              "TRadioGroup Index 3 out of bounds 0-3");
  }
}

// The program starts the model without a window and makes one only when it is to be shown:
// the window shows what the model holds, what the user types reaches the model, and the
// model keeps it when the window goes.
TEST_F(WindowTest, AWindowMadeAfterTheStartShowsAndFeedsTheModel) {
  WriteAll(Path("quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defspllitsize=\"7\" "
           "defoperation=\"2\"/></TApplication></CONFIG>");
  FormModel model(desktop_, WindowSetup{Path("quarvel.xml"), OwnExecutable(), kUpdateUrl, {}});
  model.Start();
  ASSERT_EQ(model.WindowState, StartState::Normal);
  {
    MainWindow view(model);
    view.ShowStarted();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.EditDefaultSplitSize->text(), QStringLiteral("7"));
    EXPECT_EQ(view.RadioGroup->ItemIndex(), 2);
    EXPECT_FALSE(view.SpinEditNumberOfParts->isEnabled());
    view.EditDefaultSplitSize->clear();
    QTest::keyClicks(view.EditDefaultSplitSize, QStringLiteral("21"));
    model.FormDropFiles({File("d.bin", 50)});
    EXPECT_EQ(view.LabeledEditSplitSize->Text(), "21");
    EXPECT_EQ(view.SpinEditNumberOfParts->Value(), 3);
  }
  EXPECT_EQ(model.SpinEditNumberOfParts.Value(), 3);
  model.Close();
  EXPECT_NE(ReadAll(Path("quarvel.xml")).find("defspllitsize=\"21\""), std::string::npos);
}

// Requests handed over by later starts. Without the window they all run after the
// program's own operation and before it ends; a bare one that would want a window of its
// own (default operation None) is given back.
TEST_F(WindowTest, HandedOverRequestsRunBeforeACommandLineOperationEnds) {
  WriteAll(Path("quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defspllitsize=\"4\" "
           "defoperation=\"2\"/></TApplication></CONFIG>");
  NewWindow();
  const std::string own = File("own.bin", 10);
  WriteAll(Path("j._1"), "ab");
  WriteAll(Path("j._2"), "cd");
  std::vector<int> replies;
  const auto record = [&](int status) { replies.push_back(status); };
  w().Model.Receive({RequestedOperation::Merge, {Path("j._1")}}, record);
  w().Model.Receive({RequestedOperation::Default, {File("bare.bin", 10)}}, record);
  w().Model.Receive({RequestedOperation::Split, {Path("gone.bin"), File("late.bin", 6)}}, record);
  int terminations = 0;
  w().Model.RequestTermination = [&] {
    ++terminations;
    EXPECT_EQ(replies.size(), 3u);
  };
  w().Model.CommandLine = {RequestedOperation::Split, {own}};
  StartAndShow();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(w().Model.ExitStatus, 0);
  EXPECT_EQ(replies, (std::vector<int>{0, kRequestNotTaken, 217}));
  EXPECT_EQ(ReadAll(own + "._3").size(), 2u);
  EXPECT_EQ(ReadAll(Path("j")), "abcd");
  EXPECT_FALSE(Exists(Path("bare.bin._1")));
  EXPECT_EQ(ReadAll(Path("late.bin._2")).size(), 2u);
  // An explicit split names what is wrong with its file.
  EXPECT_EQ(desktop_.errors, std::vector<std::string>{"Unable to open file \"" + Path("gone.bin") +
                                                      "\": No such file or directory"});
  EXPECT_FALSE(w().isVisible());
}

// In the window a request runs once nothing else does, with the window's progress bar; a
// bare file while the default operation is None lands in the Split page as a drop does.
TEST_F(WindowTest, TheWindowTakesHandedOverRequests) {
  ShowWindow();
  const std::string data = File("data.bin", 2000000);
  std::vector<int> replies;
  w().Model.Receive({RequestedOperation::Split, {data}},
                    [&](int status) { replies.push_back(status); });
  EXPECT_TRUE(replies.empty());  // not from inside the hand-over
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(replies.empty()); }, kJobTimeoutMs));
  EXPECT_EQ(replies, std::vector<int>{0});
  EXPECT_EQ(ReadAll(data + "._3").size(), 2000000u - 2 * 695000u);
  EXPECT_EQ(w().ProgressBar->Position(), 0);

  ClickTab(2);
  w().Model.RadioGroup.SetItemIndex(2);
  w().Model.Receive({RequestedOperation::Default, {data}},
                    [&](int status) { replies.push_back(status); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(replies.size() < 2); }, kJobTimeoutMs));
  EXPECT_EQ(replies, (std::vector<int>{0, 0}));
  EXPECT_EQ(w().Notebook->PageIndex(), 0);
  EXPECT_TRUE(w().ButtonExecute->isEnabled());
  EXPECT_EQ(Fields(), data + "|data.bin._1|695000|3e||");
  EXPECT_FALSE(Exists(data + "._4"));
  // One that fails as a drop fails leaves the window as it was, on the page it showed.
  ClickTab(2);
  const std::string gone = Path("gone.bin");
  w().Model.Receive({RequestedOperation::Default, {gone}},
                    [&](int status) { replies.push_back(status); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(replies.size() < 3); }, kJobTimeoutMs));
  EXPECT_EQ(replies, (std::vector<int>{0, 0, 217}));
  EXPECT_EQ(desktop_.errors, std::vector<std::string>{"Unable to open file \"" + gone + "\""});
  EXPECT_EQ(w().Notebook->PageIndex(), 2);
  EXPECT_EQ(Fields(), data + "|data.bin._1|695000|3e||");
}

// A request handed over while a job runs waits for the job, while the window answers; then
// it runs with its own file and size.
TEST_F(WindowTest, ARequestHandedOverDuringAJobRunsAfterIt) {
  ShowWindow();
  const std::string report = File("report.pdf", 300000);
  ChooseWithSplitButton(report);
  ClickSpinArrow(true);
  const std::string other = File("other.bin", 1000);
  std::vector<int> replies;
  HoldTheNextJob();
  QTest::mouseClick(w().ButtonExecute, Qt::LeftButton);
  ASSERT_TRUE(w().Model.Running());
  w().Model.Receive({RequestedOperation::Split, {other}, ChecksumFile::Sfv, false, 400},
                    [&](int status) { replies.push_back(status); });
  QTest::qWait(300);
  ClickTab(2);
  EXPECT_EQ(w().Notebook->PageIndex(), 2);
  EXPECT_TRUE(replies.empty());
  EXPECT_FALSE(Exists(other + "._1"));
  Release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !replies.empty(); }, kJobTimeoutMs));
  EXPECT_EQ(replies, std::vector<int>{0});
  EXPECT_EQ(ReadAll(other + "._3").size(), 200u);
  EXPECT_EQ(ReadAll(report + "._1") + ReadAll(report + "._2"), ReadAll(report));
}

// A request handed over while the user prepares a split runs with its own file and size;
// the Split page shows afterwards what it showed before, and Execute cuts the user's file
// as the user set it.
TEST_F(WindowTest, AHandedOverRequestLeavesThePageAsItWas) {
  ShowWindow();
  const std::string report = File("report.pdf", 300000);
  ChooseWithSplitButton(report);
  ClickSpinArrow(true);
  ClickSpinArrow(true);
  const std::string before = Fields();
  ASSERT_EQ(before, report + "|report.pdf._1|100000|3e||");
  const std::string other = File("other.bin", 1000000);
  std::vector<int> replies;
  w().Model.Receive({RequestedOperation::Default, {other}}, [&](int s) { replies.push_back(s); });
  w().Model.Receive({RequestedOperation::Split, {other}}, [&](int s) { replies.push_back(s); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(replies.size() < 2); }, kJobTimeoutMs));
  EXPECT_EQ(replies, (std::vector<int>{0, 0}));
  EXPECT_EQ(ReadAll(other + "._2").size(), 1000000u - 695000u);
  EXPECT_EQ(Fields(), before);
  // The arrows go on from the user's file, not the other one.
  ClickSpinArrow(true);
  EXPECT_EQ(w().LabeledEditSplitSize->Text(), "75000");
  Execute();
  EXPECT_EQ(ReadAll(report + "._4").size(), 75000u);
  EXPECT_FALSE(Exists(report + "._5"));
}

// The options of the explicit forms travel with a handed-over request: a split writes its
// checksum file, and a join that asks replaces nothing unless the answer is Yes.
TEST_F(WindowTest, HandedOverOptionsAreKept) {
  ShowWindow();
  const std::string data = File("data.bin", 1000);
  WriteAll(Path("j._1"), "joined");
  WriteAll(Path("j"), "newer");
  std::vector<int> replies;
  const auto record = [&](int status) { replies.push_back(status); };
  w().Model.Receive({RequestedOperation::Split, {data}, ChecksumFile::Sha256, false}, record);
  w().Model.Receive({RequestedOperation::Merge, {Path("j._1")}, ChecksumFile::Sfv, true}, record);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(replies.size() < 2); }, kJobTimeoutMs));
  EXPECT_EQ(replies, (std::vector<int>{0, 0}));
  EXPECT_TRUE(Exists(data + ".sha256"));
  EXPECT_EQ(desktop_.questions,
            std::vector<std::string>{"Replace the existing file \"" + Path("j") + "\"?"});
  EXPECT_EQ(ReadAll(Path("j")), "newer");

  desktop_.answerYes = true;
  w().Model.Receive({RequestedOperation::Merge, {Path("j._1")}, ChecksumFile::Sfv, true}, record);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(replies.size() < 3); }, kJobTimeoutMs));
  EXPECT_EQ(replies.back(), 0);
  EXPECT_EQ(desktop_.questions.size(), 2u);
  EXPECT_EQ(ReadAll(Path("j")), "joined");
}

TEST_F(WindowTest, CloseSavesAndAFailedSaveKeepsTheWindowOpen) {
  ShowWindow();
  int terminations = 0;
  w().Model.RequestTermination = [&] { ++terminations; };
  EXPECT_EQ(w().RadioGroup->ItemIndex(), 0);
  EXPECT_EQ(w().EditDefaultSplitSize->text(), QStringLiteral("695000"));
  ClickTab(2);
  QTest::mouseClick(w().RadioGroup->findChildren<QRadioButton*>()[2], Qt::LeftButton);
  Type(w().EditDefaultSplitSize, "10MB");
  w().close();
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(w().isVisible());
  const std::string saved =
      "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"2\" "
      "defspllitsize=\"10MB\"/></TApplication>\r\n</CONFIG>\r\n";
  EXPECT_EQ(ReadAll(Path("quarvel.xml")), saved);
  // What reads as no size is said where it was typed, and never saved.
  Type(w().EditDefaultSplitSize, "10XB");
  EXPECT_EQ(w().EditDefaultSplitSize->toolTip(), QStringLiteral("\"10XB\" is an invalid integer"));
  w().close();
  EXPECT_EQ(ReadAll(Path("quarvel.xml")), saved);
  Type(w().EditDefaultSplitSize, "10MB");
  EXPECT_TRUE(w().EditDefaultSplitSize->toolTip().isEmpty());
  terminations = 0;

  ::unlink(Path("quarvel.xml").c_str());
  ASSERT_EQ(::mkdir(Path("quarvel.xml").c_str(), 0755), 0);
  w().close();
  EXPECT_EQ(desktop_.errors,
            std::vector<std::string>{"Unable to create file \"" + Path("quarvel.xml") + "\""});
  EXPECT_EQ(terminations, 0);
  EXPECT_TRUE(w().isVisible());
}

// Closing the window while a split or merge runs asks first. Yes stops it at its next chunk
// with the round trip kept (no part of the split left, the merge's earlier file as it was,
// no temporary file), then closes; No lets it finish and the window stays.
TEST_F(WindowTest, ACloseDuringAnOperationAsksWhetherToStopIt) {
  struct Row {
    bool merge, yes;
  };
  for (const Row row : {Row{false, true}, Row{false, false}, Row{true, true}, Row{true, false}}) {
    SCOPED_TRACE(std::string(row.merge ? "merge" : "split") + (row.yes ? " Yes" : " No"));
    NewWindow();
    ShowWindow();
    const std::string report = File("report.pdf", 300000);
    const std::string bytes = ReadAll(report);
    if (row.merge) {
      for (int i = 0; i < 4; ++i)
        WriteAll(PartFileName(Path("j"), i + 1), bytes.substr(i * 75000, 75000));
      WriteAll(Path("j"), "old");
      ClickTab(1);
      DropFile(Path("j._1"));
    } else {
      ChooseWithSplitButton(report);
      for (int i = 0; i < 3; ++i) ClickSpinArrow(true);
    }
    const std::set<std::string> before = Listing();
    desktop_.answerYes = row.yes;
    desktop_.questions.clear();
    int terminations = 0;
    w().Model.RequestTermination = [&] { ++terminations; };
    HoldTheNextJob();
    QTimer::singleShot(0, window_.get(), [&] {
      w().close();
      Release();
    });
    Execute();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(row.yes && terminations == 0); }, kJobTimeoutMs));
    EXPECT_EQ(desktop_.questions, std::vector<std::string>{kStopQuestion});
    EXPECT_TRUE(desktop_.errors.empty());
    EXPECT_EQ(terminations, row.yes ? 1 : 0);
    if (row.yes) {
      ::unlink(Path("quarvel.xml").c_str());  // the close saved the settings
      EXPECT_EQ(Listing(), before);           // nothing written, nothing left
      EXPECT_EQ(ReadAll(Path("j")), row.merge ? "old" : "");
    } else if (row.merge) {
      EXPECT_EQ(ReadAll(Path("j")), bytes);
    } else {
      EXPECT_EQ(ReadAll(report + "._1") + ReadAll(report + "._2") + ReadAll(report + "._3") +
                    ReadAll(report + "._4"),
                bytes);
    }
    for (const auto& name : Listing()) {
      if (name != "quarvel.xml") ::unlink(Path(name).c_str());
    }
  }
}

// The window's definition, as the layout tables give it: position and size within the
// parent's client area (-1: the label sizes itself to its caption), caption, font size in
// pixels (0: the window's own), bold, read-only, enabled.
struct LayoutRow {
  const char* name;
  const char* parent;
  int left, top, width, height;
  const char* caption;
  int pixels;
  bool bold, readOnly, enabled;
};

const LayoutRow kLayout[] = {
    {"Notebook", "FormPrincipal", 0, 0, 300, 168, "", 0, false, false, true},
    {"ButtonExecute", "FormPrincipal", 208, 169, 85, 25, "Execute", 0, false, false, true},
    {"ProgressBar", "FormPrincipal", 11, 172, 190, 20, "", 0, false, false, true},
    {"LabeledEditFileToSplit", "PageSplit", 7, 22, 248, 25, "File to split:", 0, false, false,
     true},
    {"ButtonFileToSplitOpen", "PageSplit", 260, 22, 28, 25, "...", 0, false, false, true},
    {"LabeledEditOutputFile", "PageSplit", 7, 66, 248, 25, "Output file:", 0, false, true, true},
    {"ButtonOutputFolder", "PageSplit", 260, 66, 28, 25, "...", 0, false, false, true},
    {"LabelNumberOfPartsSplit", "PageSplit", 202, 94, -1, -1, "Number of parts:", 0, false, false,
     true},
    {"LabeledEditSplitSize", "PageSplit", 7, 110, 189, 23, "Split size:", 0, false, true, true},
    {"SpinEditNumberOfParts", "PageSplit", 202, 110, 86, 23, "", 0, false, false, false},
    {"LabeledEditFileToMerge", "PageMerge", 7, 22, 248, 25, "First part to merge:", 0, false, false,
     true},
    {"ButtonFileToMergeOpen", "PageMerge", 260, 22, 28, 25, "...", 0, false, false, true},
    {"LabeledEditMergedOutputFile", "PageMerge", 7, 66, 281, 25, "Output file:", 0, false, true,
     true},
    {"RadioGroup", "PageConfig", 148, 17, 130, 112, "Default operation", 0, false, false, true},
    {"Label1", "PageConfig", 7, 92, -1, -1, "Default split size:", 0, false, false, true},
    {"EditDefaultSplitSize", "PageConfig", 7, 110, 106, 23, "", 0, false, false, true},
    {"ButtonSizePresets", "PageConfig", 114, 110, 24, 23, "", 0, false, false, true},
    {"Image1", "PageAbout", 76, 10, 133, 63, "", 0, false, false, true},
    {"Label2", "PageAbout", 76, 80, -1, -1, "Quarvel", 16, false, false, true},
    {"Label4", "PageAbout", 132, 99, -1, -1, QUARVEL_VERSION, 16, true, false, true},
    {"LabelUpdate", "PageAbout", 123, 119, -1, -1, "update", 13, true, false, true},
};

// As shown: a mnemonic's mark is no part of the caption.
QString CaptionOf(QWidget* widget) {
  if (auto* link = qobject_cast<LinkLabel*>(widget)) return link->Caption();
  if (auto* edit = qobject_cast<LabeledLineEdit*>(widget)) {
    return WithoutMnemonic(edit->EditLabel()->text());
  }
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return WithoutMnemonic(button->text());
  if (auto* label = qobject_cast<QLabel*>(widget)) return WithoutMnemonic(label->text());
  if (auto* group = qobject_cast<QGroupBox*>(widget)) return group->title();
  return {};
}

TEST_F(WindowTest, TheWindowMatchesItsDefinition) {
  ShowWindow();
  EXPECT_EQ(w().windowTitle(), QStringLiteral("Quarvel"));
  EXPECT_EQ(w().size(), QSize(300, 200));
  EXPECT_EQ(w().minimumSize(), QSize(300, 200));
  EXPECT_EQ(w().maximumSize(), QSize(300, 200));
  const Qt::WindowFlags flags = w().windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(w().acceptDrops());
  const QStringList tabs{"Split", "Merge", "Configurations", "About"};
  ASSERT_EQ(w().Notebook->count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(WithoutMnemonic(w().Notebook->tabText(i)), tabs[i]);
  EXPECT_EQ(w().Notebook->PageIndex(), 0);

  for (const auto& row : kLayout) {
    SCOPED_TRACE(row.name);
    auto* widget = w().findChild<QWidget*>(QString::fromLatin1(row.name));
    ASSERT_NE(widget, nullptr);
    const QString parentName = widget->parentWidget() == window_.get()
                                   ? QStringLiteral("FormPrincipal")
                                   : widget->parentWidget()->objectName();
    EXPECT_EQ(parentName, QString::fromLatin1(row.parent));
    EXPECT_EQ(widget->pos(), QPoint(row.left, row.top));
    if (row.width >= 0) {
      EXPECT_EQ(widget->size(), QSize(row.width, row.height));
    }
    EXPECT_EQ(CaptionOf(widget), QString::fromLatin1(row.caption));
    if (row.pixels > 0) {
      EXPECT_EQ(widget->font().pixelSize(), row.pixels);
    }
    EXPECT_EQ(widget->font().bold(), row.bold);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      EXPECT_EQ(edit->isReadOnly(), row.readOnly);
    }
    EXPECT_EQ(widget->isEnabled(), row.enabled);
    if (auto* edit = qobject_cast<LabeledLineEdit*>(widget)) {
      // The caption stands 3 pixels above its field, left-aligned with it.
      EXPECT_EQ(edit->EditLabel()->x(), row.left);
      EXPECT_EQ(edit->EditLabel()->geometry().bottom() + 1 + 3, row.top);
    }
  }
  const QPixmap picture = w().Image1->pixmap();
  EXPECT_EQ(picture.size(), QSize(133, 63));
  EXPECT_EQ(QImage(":/quarvel/about.bmp").format(), QImage::Format_Indexed8);
  EXPECT_EQ(QImage(":/quarvel/about.bmp").colorCount(), 256);
  // The window reads the picture itself: the same pixels as Qt's reader, the right way up,
  // but for the background, which is clear.
  const QImage shown = picture.toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage read = QImage(":/quarvel/about.bmp").convertToFormat(QImage::Format_RGB32);
  int differing = 0;
  for (int y = 0; y < read.height(); ++y) {
    for (int x = 0; x < read.width(); ++x) {
      const bool clear = qAlpha(shown.pixel(x, y)) == 0;
      differing +=
          clear ? read.pixel(x, y) != read.pixel(0, 0) : shown.pixel(x, y) != read.pixel(x, y);
    }
  }
  EXPECT_EQ(differing, 0);
  // Its background clear, so that a dark theme shows no white box behind it; the drawing
  // opaque.
  EXPECT_EQ(qAlpha(picture.toImage().pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(picture.toImage().pixel(132, 62)), 0);
  EXPECT_EQ(qAlpha(picture.toImage().pixel(66, 30)), 255);
  EXPECT_EQ(w().LabelUpdate->cursor().shape(), Qt::PointingHandCursor);
  // Two columns: Split and Merge side by side, None below Split.
  ClickTab(2);
  const auto buttons = w().RadioGroup->findChildren<QRadioButton*>();
  ASSERT_EQ(buttons.size(), 3);
  EXPECT_EQ(WithoutMnemonic(buttons[0]->text()), QStringLiteral("Split"));
  EXPECT_EQ(buttons[0]->y(), buttons[1]->y());
  EXPECT_LT(buttons[0]->x(), buttons[1]->x());
  EXPECT_EQ(buttons[2]->x(), buttons[0]->x());
  EXPECT_GT(buttons[2]->y(), buttons[0]->y());
  EXPECT_EQ(WithoutMnemonic(buttons[2]->text()), QStringLiteral("None"));
}

// Qt's own buttons speak the language the program's catalogues speak, and English where
// those are not used.
TEST_F(WindowTest, QtsOwnButtonsSpeakTheProgramsLanguage) {
  for (const char* locale : kLocales) {
    SCOPED_TRACE(locale);
    Speaking speaking(locale);
    ASSERT_TRUE(speaking.known()) << "the test command generates the locale";
    QTranslator texts;
    const bool translated = UseQtTranslations(texts);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Quarvel"), QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No);
    const QString yes = box.button(QMessageBox::Yes)->text();
    const bool english = std::string(locale) == "C" || std::string(locale).starts_with("en_");
    if (english) {
      EXPECT_EQ(yes, QStringLiteral("&Yes"));
    } else {
      EXPECT_TRUE(translated);
      EXPECT_NE(yes, QStringLiteral("&Yes"));
    }
    if (std::string(locale) == "de_DE.UTF-8") {
      EXPECT_EQ(yes, QStringLiteral("&Ja"));
    }
  }
}

// Nothing in the window brings a colour of its own: under a dark theme (an application
// palette) the link is drawn in the palette's link colour, not a blue that cannot be read
// on dark grey.
TEST_F(WindowTest, TheLinkFollowsThePalette) {
  const QPalette light = QApplication::palette();
  QPalette dark = light;
  dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Link, QColor(0x8a, 0xc4, 0xff));
  QApplication::setPalette(dark);
  NewWindow();
  ShowWindow();
  ClickTab(3);
  const QImage drawn = w().LabelUpdate->grab().toImage();
  int linkPixels = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x)
      linkPixels += drawn.pixelColor(x, y) == QColor(0x8a, 0xc4, 0xff);
  }
  QApplication::setPalette(light);
  EXPECT_GT(linkPixels, 10);
  for (QWidget* widget : w().findChildren<QWidget*>()) {
    EXPECT_TRUE(widget->styleSheet().isEmpty()) << widget->objectName().toStdString();
  }
}

// Every control a person can reach has a name for assistive technology, and the update
// label is a link there.
TEST_F(WindowTest, EveryReachableControlHasAnAccessibleName) {
  ShowWindow();
  for (QWidget* widget : w().findChildren<QWidget*>()) {
    // A spin box's own line edit is part of the spin box for assistive technology.
    if (widget->focusPolicy() == Qt::NoFocus ||
        qobject_cast<QAbstractSpinBox*>(widget->parentWidget())) {
      continue;
    }
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr);
    EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty())
        << widget->metaObject()->className() << " " << widget->objectName().toStdString();
  }
  QAccessibleInterface* link = QAccessible::queryAccessibleInterface(w().LabelUpdate);
  EXPECT_EQ(link->role(), QAccessible::Link);
  EXPECT_EQ(link->text(QAccessible::Name), QStringLiteral("update"));
  link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(desktop_.openedUrls, std::vector<std::string>{kUpdateUrl});
  EXPECT_EQ(
      QAccessible::queryAccessibleInterface(w().ButtonFileToSplitOpen)->text(QAccessible::Name),
      QStringLiteral("Choose the file to split…"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(w().ProgressBar)->text(QAccessible::Name),
            QStringLiteral("Progress"));
}

// Enter anywhere on the Split or Merge page is Execute; the link opens with Enter or Space.
TEST_F(WindowTest, EnterExecutesAndTheLinkTakesTheKeyboard) {
  ShowWindow();
  const std::string source = File("k.bin", 10);
  ChooseWithSplitButton(source);
  ClickSpinArrow(true);
  QTest::keyClick(w().SpinEditNumberOfParts, Qt::Key_Enter);
  WaitForTheJob();
  EXPECT_EQ(ReadAll(source + "._2").size(), 5u);
  ::unlink((source + "._2").c_str());
  QTest::keyClick(w().LabeledEditFileToSplit, Qt::Key_Return);
  WaitForTheJob();
  EXPECT_TRUE(Exists(source + "._2"));

  ClickTab(3);
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) QTest::keyClick(w().LabelUpdate, key);
  EXPECT_EQ(desktop_.openedUrls, (std::vector<std::string>{kUpdateUrl, kUpdateUrl}));
}

// On a real display with a window manager (the test command runs these on Xvfb with
// openbox); elsewhere they are skipped.
class RealWindowTest : public WindowTest {
 protected:
  static constexpr size_t kMiB = 1 << 20;
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "needs a real X display: run through scripts/test.sh";
    }
    WindowTest::SetUp();
    ShowWindow();
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }
  // Each chunk of a job takes a tenth of a second longer, as on a slow disk.
  void SlowJobs() {
    w().Model.OnWorkerPause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  }
  // 48 MiB chosen and set to two parts of 24 MiB, long enough to pause inside each.
  std::string ChooseALongSplitInTwo() {
    const std::string source = Path("long.bin");
    WriteAll(source, std::string(48 * kMiB, 'l'));
    ChooseWithSplitButton(source);
    ClickSpinArrow(true);
    return source;
  }
};

TEST_F(RealWindowTest, TheClientAreaStaysFixedWhateverTheWindowManagerIsAsked) {
  const QString id = QString::number(w().winId());
  for (const char* size : {"500 400", "100 50"}) {
    QProcess::execute(QStringLiteral("xdotool"),
                      QStringList{"windowsize", id} + QString::fromLatin1(size).split(' '));
    QTest::qWait(300);
    EXPECT_EQ(w().size(), QSize(300, 200)) << size;
  }
}

TEST_F(RealWindowTest, TabWalksTheSplitPageInOrder) {
  EXPECT_EQ(QApplication::focusWidget(), w().LabeledEditFileToSplit);
  const std::vector<QWidget*> order = {w().ButtonFileToSplitOpen, w().LabeledEditOutputFile,
                                       w().ButtonOutputFolder, w().LabeledEditSplitSize};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_NE(QApplication::focusWidget(), w().SpinEditNumberOfParts);  // disabled: passed over
  // Read-only fields take the focus but no typing.
  QTest::keyClicks(w().LabeledEditOutputFile, "typed");
  EXPECT_EQ(w().LabeledEditOutputFile->Text(), "");

  w().SpinEditNumberOfParts->setEnabled(true);
  w().LabeledEditSplitSize->setFocus();
  QTest::keyClick(w().LabeledEditSplitSize, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget()->parentWidget() == w().SpinEditNumberOfParts ||
                QApplication::focusWidget() == w().SpinEditNumberOfParts,
            true);
  // From a page's last control to Execute, then to the tab bar.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), w().ButtonExecute);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), w().Notebook->tabBar());
  ClickTab(3);
  w().Notebook->tabBar()->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), w().LabelUpdate);
}

// A long part keeps the window alive: the bar is repainted on its way between the two
// positions of the part, the busy cursor shows, and a click on a tab is taken while the
// part is still being copied, without changing what is split.
TEST_F(RealWindowTest, ALongPartRepaintsTheBarAndAnswersInput) {
  const std::string source = ChooseALongSplitInTwo();
  ASSERT_EQ(w().LabeledEditSplitSize->Text(), std::to_string(24 * kMiB));

  QTabBar* tabs = w().Notebook->tabBar();
  const QPoint configurations = tabs->mapTo(window_.get(), tabs->tabRect(2).center());
  const QRect bar(w().ProgressBar->mapTo(window_.get(), QPoint(0, 0)), w().ProgressBar->size());
  const auto barOnScreen = [&] {
    return QGuiApplication::primaryScreen()
        ->grabWindow(w().winId(), bar.x(), bar.y(), bar.width(), bar.height())
        .toImage();
  };
  const QImage emptyBar = barOnScreen();
  SlowJobs();
  std::vector<int> drawnInFirstPart;
  std::vector<int> pagesInFirstPart;
  bool busy = true;
  QImage barDuring;
  w().OnPoll = [&] {
    if (!w().Model.Running()) return;
    busy = busy && w().cursor().shape() == Qt::WaitCursor;
    // The first part, on its way to 50, once a chunk of it is done.
    if (w().ProgressBar->Position() != 0 || w().ProgressBar->value() == 0) return;
    drawnInFirstPart.push_back(w().ProgressBar->value());
    pagesInFirstPart.push_back(w().Notebook->PageIndex());
    if (drawnInFirstPart.size() == 1) {
      barDuring = barOnScreen();
      QProcess::execute(
          QStringLiteral("xdotool"),
          {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(w().winId()),
           QString::number(configurations.x()), QString::number(configurations.y()),
           QStringLiteral("click"), QStringLiteral("1")});
    }
  };
  Execute();
  ASSERT_GE(drawnInFirstPart.size(), 2u);
  for (int drawn : drawnInFirstPart) {
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, 50);
  }
  EXPECT_LT(drawnInFirstPart.front(), drawnInFirstPart.back());
  EXPECT_NE(barDuring, emptyBar);  // what the screen showed, not only what the widget held
  EXPECT_TRUE(busy);
  EXPECT_EQ(pagesInFirstPart.front(), 0);
  EXPECT_EQ(pagesInFirstPart.back(), 2);  // taken during the part
  EXPECT_EQ(w().Notebook->PageIndex(), 2);
  EXPECT_EQ(w().cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(ReadAll(PartFileName(source, 2)).size(), 24 * kMiB);
}

// A dialog opened while a job runs holds nothing up: the split, held until the dialog is
// up, goes on to its end while it is open; Execute reads Stop until it is closed, and the
// file chosen there is for the next Execute.
TEST_F(RealWindowTest, AJobGoesOnWhileTheOpenDialogIsUp) {
  const std::string source = ChooseALongSplitInTwo();
  const std::string chosen = File("chosen.bin", 1000);
  bool endedWhileOpen = false;
  std::string captionWhileOpen;
  desktop_.onOpen = [&](const OpenFileRequest&) -> std::optional<std::string> {
    QDialog dialog(window_.get());
    dialog.setModal(true);
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &dialog, [&] {
      if (!w().Model.JobFinished()) return;
      endedWhileOpen = true;
      captionWhileOpen = w().ButtonExecute->accessibleName().toStdString();
      dialog.accept();
    });
    look.start(20);
    QTimer::singleShot(kJobTimeoutMs, &dialog, &QDialog::reject);  // never hang
    Release();
    dialog.exec();
    return chosen;
  };
  HoldTheNextJob();
  QTimer::singleShot(0, window_.get(),
                     [&] { QTest::mouseClick(w().ButtonFileToSplitOpen, Qt::LeftButton); });
  Execute();
  EXPECT_TRUE(endedWhileOpen);
  EXPECT_EQ(captionWhileOpen, "Stop");
  EXPECT_TRUE(ReadAll(PartFileName(source, 1)) + ReadAll(PartFileName(source, 2)) ==
              ReadAll(source));
  EXPECT_EQ(w().ProgressBar->text().toStdString(), "Split into 2 parts");
  EXPECT_EQ(w().ButtonExecute->accessibleName().toStdString(), "Execute");
  EXPECT_EQ(w().LabeledEditFileToSplit->Text(), chosen);
}

// The close box during a long part asks in a real box, which takes the user's click while
// the part is being copied; Yes stops the split and closes.
TEST_F(RealWindowTest, TheStopQuestionDuringAPartTakesTheUsersClick) {
  const std::string source = ChooseALongSplitInTwo();
  int terminations = 0;
  w().Model.RequestTermination = [&] { ++terminations; };
  bool clicked = false;
  desktop_.onQuestion = [&](const std::string& question) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Quarvel"), Q(question),
                    QMessageBox::Yes | QMessageBox::No, window_.get());
    box.setDefaultButton(QMessageBox::No);
    QTimer::singleShot(300, &box, [&] {
      const QPoint at = box.button(QMessageBox::Yes)->mapToGlobal(QPoint(10, 10));
      QProcess::execute(QStringLiteral("xdotool"),
                        {QStringLiteral("mousemove"), QString::number(at.x()),
                         QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
      clicked = true;
    });
    QTimer::singleShot(5000, &box, [&] { box.done(QMessageBox::No); });  // never hang
    return box.exec() == QMessageBox::Yes;
  };
  SlowJobs();
  bool asked = false;
  w().OnPoll = [&] {
    if (asked) return;
    asked = true;
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("key"), QStringLiteral("--window"),
                       QString::number(w().winId()), QStringLiteral("alt+F4")});
    QTest::qWait(200);  // the window manager's close comes back as an event
  };
  Execute();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(terminations == 0); }, kJobTimeoutMs));
  EXPECT_TRUE(clicked);
  EXPECT_EQ(desktop_.questions, std::vector<std::string>{kStopQuestion});
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(Exists(PartFileName(source, 1)));
}

// A FIFO dropped on the window is never waited on: the window goes on answering, and the
// window manager's Alt+F4 closes it (the settings are saved).
TEST_F(RealWindowTest, ADroppedFifoLeavesTheWindowAliveAndClosable) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  DropFile(fifo);
  // Its size cannot be read, as for a file that is gone, and the page stays as it was.
  const std::string unopened = "Unable to open file \"" + fifo + "\"";
  EXPECT_EQ(desktop_.errors, std::vector<std::string>{unopened});
  EXPECT_EQ(Fields(), "|||1d||");
  // Typed, it is said by Execute, as it was by the drop.
  Type(w().LabeledEditFileToSplit, fifo);
  Execute();
  EXPECT_EQ(desktop_.errors, (std::vector<std::string>{unopened, unopened}));
  EXPECT_FALSE(Exists(fifo + "._1"));

  bool terminated = false;
  w().Model.RequestTermination = [&] { terminated = true; };
  QProcess::execute(
      QStringLiteral("xdotool"),
      {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(w().winId()),
       QStringLiteral("key"), QStringLiteral("alt+F4")});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(!terminated); }, kJobTimeoutMs));
  EXPECT_TRUE(terminated);
  EXPECT_TRUE(Exists(Path("quarvel.xml")));
}

// Whatever the user chooses while a split runs (a drop, the open dialog, a first part on
// the Merge page) is for the next Execute: the running split keeps its source and its part
// names to the end, and writes nothing else.
TEST_F(RealWindowTest, ASplitKeepsItsFilesWhateverIsChosenWhileItRuns) {
  const std::string report = File("report.pdf", 600000);
  const std::string other = File("other", 1000);
  const std::string chosen = File("chosen", 1000);
  WriteAll(Path("other._6"), "keep");
  WriteAll(Path("x._1"), "xx");
  ChooseWithSplitButton(report);
  for (int i = 0; i < 5; ++i) ClickSpinArrow(true);
  ASSERT_EQ(w().SpinEditNumberOfParts->Value(), 6);
  std::vector<std::function<void()>> meanwhile = {
      [&] { DropFile(other); },
      [&] { ChooseWithSplitButton(chosen); },
      [&] {
        ClickTab(1);
        DropFile(Path("x._1"));
      },
  };
  size_t done = 0;
  std::function<void()> next = [&] {
    meanwhile[done++]();
    if (done < meanwhile.size()) {
      QTimer::singleShot(0, window_.get(), next);
    } else {
      Release();
    }
  };
  HoldTheNextJob();
  QTimer::singleShot(0, window_.get(), next);
  Execute();
  EXPECT_EQ(done, meanwhile.size());
  EXPECT_TRUE(desktop_.errors.empty());
  std::string joined;
  for (int k = 1; k <= 6; ++k) joined += ReadAll(PartFileName(report, k));
  EXPECT_TRUE(joined == ReadAll(report));
  EXPECT_EQ(ReadAll(Path("other._6")), "keep");
  for (const char* name : {"other._1", "chosen._1", "._5", "._6", "x._2"}) {
    EXPECT_FALSE(Exists(Path(name))) << name;
  }
  // The next Execute does what was chosen last: the merge of x._1.
  EXPECT_EQ(w().LabeledEditFileToMerge->Text(), Path("x._1"));
  Execute();
  EXPECT_EQ(ReadAll(Path("x")), "xx");
}

// The width a control's text needs in the control's font: a push button's text between its
// margins (its least width, above any text, is the style's choice), a group's title within
// the margins its items keep, any other control as wide as it asks to be.
int WidthTheTextNeeds(const QWidget* control) {
  // As drawn: a mnemonic's mark takes no room.
  if (const auto* button = qobject_cast<const QPushButton*>(control)) {
    return button->fontMetrics().horizontalAdvance(WithoutMnemonic(button->text())) +
           2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
  }
  if (const auto* item = qobject_cast<const QRadioButton*>(control)) {
    QStyleOptionButton option;
    option.initFrom(item);
    option.text = WithoutMnemonic(item->text());
    const QRect text = item->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, item);
    return text.left() + item->fontMetrics().horizontalAdvance(option.text);
  }
  if (const auto* group = qobject_cast<const QGroupBox*>(control)) {
    const QMargins margins = group->layout()->contentsMargins();
    return group->fontMetrics().horizontalAdvance(group->title()) + margins.left() +
           margins.right();
  }
  return control->sizeHint().width();
}

// Every text of the window, in every language, fits its control as the window's fonts draw
// it on the display: nothing is cut, runs past its page or covers another control.
TEST_F(RealWindowTest, EveryTranslatedTextFitsItsControl) {
  for (const char* locale : kLocales) {
    SCOPED_TRACE(locale);
    Speaking speaking(locale);
    ASSERT_TRUE(speaking.known()) << "the test command generates the locale";
    NewWindow();
    ShowWindow();
    if (std::string(locale) == "de_DE.UTF-8") {
      EXPECT_NE(w().Notebook->tabText(0), QStringLiteral("Split"));  // the catalogue is used
    }
    EXPECT_LE(w().Notebook->tabBar()->sizeHint().width(), w().Notebook->width());
    EXPECT_LE(WidthTheTextNeeds(w().ButtonExecute), w().ButtonExecute->width());
    for (QWidget* page : {w().PageSplit, w().PageMerge, w().PageConfig, w().PageAbout}) {
      // Shown, so that its layouts have placed what they hold.
      w().Notebook->setCurrentWidget(page);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(page));
      std::vector<QWidget*> controls;
      for (QWidget* control : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control->isVisibleTo(page)) controls.push_back(control);
      }
      for (QWidget* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString() + " " + CaptionOf(control).toStdString());
        EXPECT_TRUE(page->rect().contains(control->geometry()))
            << control->geometry().right() << " past " << page->width();
        if (qobject_cast<QLabel*>(control) || qobject_cast<QAbstractButton*>(control) ||
            qobject_cast<QGroupBox*>(control)) {
          EXPECT_LE(WidthTheTextNeeds(control), control->width());
        }
        for (auto* item : control->findChildren<QRadioButton*>()) {
          EXPECT_LE(WidthTheTextNeeds(item), item->width()) << item->text().toStdString();
          EXPECT_TRUE(control->rect().contains(item->geometry())) << item->text().toStdString();
        }
        for (QWidget* other : controls) {
          if (other != control && other->geometry().intersects(control->geometry())) {
            ADD_FAILURE() << "covers " << other->objectName().toStdString();
          }
        }
      }
    }
    // The progress window of a job without the main window: the time left and Cancel side by
    // side within its fixed width.
    ProgressWindow progress;
    progress.Update("f", 50, 5999);
    const QLayout* row = progress.layout()->itemAt(2)->layout();
    ASSERT_NE(row, nullptr);
    EXPECT_LE(row->minimumSize().width(), progress.layout()->contentsRect().width());
  }
}

// A run split with a recovery part and then missing a part: merged in the window all the
// same, which says which part it rebuilt.
TEST_F(RealWindowTest, AMergeRebuildsALostPartAndSaysSo) {
  struct QuietHost : SplitMergeHost {
    void SetProgressPosition(int) override {}
    void ProcessPendingEvents() override {}
  } host;
  const std::string bytes = testing::RandomBytes(50000);
  WriteAll(Path("f.bin"), bytes);
  SplitOptions options;
  options.recovery = 1;
  SplitFile(host, Path("f.bin"), 20000, options);
  ASSERT_EQ(::unlink(Path("f.bin").c_str()), 0);
  ASSERT_EQ(::unlink(Path("f.bin._2").c_str()), 0);
  ClickTab(1);
  DropFile(Path("f.bin._1"));
  Execute();
  EXPECT_EQ(ReadAll(Path("f.bin")), bytes);
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_NE(desktop_.messages[0].find("f.bin._2\": missing; rebuilt from the recovery parts"),
            std::string::npos)
      << desktop_.messages[0];
  EXPECT_FALSE(Exists(Path("f.bin._2")));  // the user's parts are as they were
  EXPECT_EQ(w().ProgressBar->text().toStdString(), "Joined; one part rebuilt");
}

}  // namespace
}  // namespace quarvel
