/*
 * Runs the main window the way a user does, with mouse clicks, typed keys and drop events, and
 * checks what it shows and what it writes to disk. The fixture builds a window on a temporary
 * directory and a fake desktop, which hands out queued dialog answers and records messages, errors
 * and opened addresses. A test shows the window, selects files by dialog or drop, presses Execute,
 * then compares the fields as one line of text and reads the files back. Answers must be queued
 * before the click that opens the dialog, because handlers run inside the click.
 */
#include "unitprincipal.h"

#include <QApplication>
#include <QMimeData>
#include <QPushButton>
#include <QStyleOptionSpinBox>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "failure.h"
#include "fakedesktop.h"
#include "naming.h"
#include "testfiles.h"

namespace quarvel {
namespace {

using testing::Exists;
using testing::FakeDesktop;
using testing::ReadAll;
using testing::WriteAll;

constexpr char kOwnExecutable[] = "/opt/quarvel/quarvel";
constexpr char kUpdateUrl[] = "https://example.org/quarvel";

// Decodes as UTF-8, so a path holding other bytes can't go through here unchanged; the drop of
// such a file builds its URL from raw bytes instead.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Owns one window per test. A test that needs untouched window state assigns a new window to
// window_, while desktop_ and its recorded lists carry on.
class WindowTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The settings path names a file that is not there until a test writes it, so a plain first
    // show gets the defaults.
    window_ = std::make_unique<TFormPrincipal>(
        desktop_, WindowSetup{Path("quarvel.xml"), kOwnExecutable, kUpdateUrl, {}});
  }
  void TearDown() override {
    // The window goes before the base fixture's teardown, so it is gone by the time the test
    // directory is dealt with.
    window_.reset();
    TempDirTest::TearDown();
  }

  // The first show with no settings file: the default split size 695000 and "Split".
  void ShowWindow() {
    window_->ShowFirstTime();
    // A failed assertion here leaves ShowWindow, not the test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  TFormPrincipal& w() { return *window_; }

  std::string File(const std::string& name, size_t size) {
    // Random content makes parts that are swapped or repeated show up when they are joined and
    // compared with the source.
    WriteAll(Path(name), testing::RandomBytes(size));
    return Path(name);
  }

  // Clicks the real tab bar so that the page change counts as the user's. SetPageIndex changes the
  // page without running that handling.
  void ClickTab(int index) {
    QTabBar* bar = w().Notebook->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  }

  // The spin box has no child widget for its arrows, so the click point comes from the style. The
  // option must describe the box with its frame, arrows and edit field, or the computed rectangle
  // may miss the drawn arrow.
  void ClickSpinArrow(bool up) {
    TSpinEdit* spin = w().SpinEditNumberOfParts;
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
    // With the old text selected, the first key replaces it. The keys arrive one by one, so typing
    // 5000 passes through 5, 50 and 500 on the way.
    w().SpinEditNumberOfParts->selectAll();
    QTest::keyClicks(w().SpinEditNumberOfParts, text);
  }

  // Drops the local files (or any URLs) on the window as the desktop would.
  void Drop(const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint at(150, 100);
    // The enter event goes first, as in a real drag, and both events share one mime object, which
    // must live until the second has been handled. They are sent straight to the window, whatever
    // child lies at that point.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &drop);
  }
  void DropFile(const std::string& path) { Drop({QUrl::fromLocalFile(Q(path))}); }

  void ChooseWithSplitButton(std::optional<std::string> answer) {
    // An empty optional stands for a cancelled dialog. The answer has to be in the queue before
    // the click, since the dialog is asked for during it.
    desktop_.openAnswers.push_back(std::move(answer));
    QTest::mouseClick(w().ButtonFileToSplitOpen, Qt::LeftButton);
  }
  void ChooseWithMergeButton(std::optional<std::string> answer) {
    desktop_.openAnswers.push_back(std::move(answer));
    QTest::mouseClick(w().ButtonFileToMergeOpen, Qt::LeftButton);
  }
  void Execute() { QTest::mouseClick(w().ButtonExecute, Qt::LeftButton); }

  // The texts of the five file fields, the spin edit and its enabled flag, as one line.
  std::string Fields() {
    // An untouched window gives "|||1d||": three empty split fields, the value 1 in a disabled
    // spin edit, and two empty merge fields.
    return w().LabeledEditFileToSplit->Text() + "|" + w().LabeledEditOutputFile->Text() + "|" +
           w().LabeledEditSplitSize->Text() + "|" + std::to_string(w().SpinEditNumberOfParts->Value()) +
           (w().SpinEditNumberOfParts->isEnabled() ? "e" : "d") + "|" +
           w().LabeledEditFileToMerge->Text() + "|" + w().LabeledEditMergedOutputFile->Text();
  }

  FakeDesktop desktop_;
  std::unique_ptr<TFormPrincipal> window_;
};

TEST_F(WindowTest, AFreshWindowHasEveryControlAndDoesNothingOnExecute) {
  ShowWindow();
  for (const char* name :
       {"Notebook", "PageSplit", "PageMerge", "PageConfig", "PageAbout", "LabeledEditFileToSplit",
        "ButtonFileToSplitOpen", "LabeledEditOutputFile", "LabelNumberOfPartsSplit",
        "LabeledEditSplitSize", "SpinEditNumberOfParts", "LabeledEditFileToMerge",
        "ButtonFileToMergeOpen", "LabeledEditMergedOutputFile", "RadioGroup", "Label1",
        "EditDefaultSplitSize", "Image1", "Label2", "Label4", "LabelUpdate", "ButtonExecute",
        "ProgressBar"}) {
    EXPECT_NE(w().findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  }
  EXPECT_EQ(Fields(), "|||1d||");
  EXPECT_TRUE(w().ButtonExecute->isEnabled());
  // With nothing selected, Execute returns quietly, without a message or an error.
  Execute();
  EXPECT_TRUE(desktop_.messages.empty());
  EXPECT_TRUE(desktop_.errors.empty());
  EXPECT_EQ(w().fileToSplit() + w().fileSizeText() + w().fileToMerge(), "");
}

TEST_F(WindowTest, OpenButtonThenArrowsThenExecuteSplitsIntoTheChosenParts) {
  ShowWindow();
  const std::string report = File("report.pdf", 1000000);
  ChooseWithSplitButton(report);
  // A file chosen by dialog starts as one part of its full size; the default split size is not
  // used on this path.
  EXPECT_EQ(Fields(), report + "|report.pdf._1|1000000|1e||");
  ASSERT_EQ(desktop_.openRequests.size(), 1u);
  EXPECT_EQ(desktop_.openRequests[0].title, "Abrir arquivo existente");
  EXPECT_EQ(desktop_.openRequests[0].filterName, "All files (*.*)");

  Execute();
  EXPECT_EQ(desktop_.messages, std::vector<std::string>{"Number of parts must be at least 2"});
  EXPECT_FALSE(Exists(report + "._1"));

  // Two steps up go from 1 to 3 parts. The size is rounded up so the parts can hold the file:
  // 1000000 / 3 gives 333334. One step down gives 2 parts of 500000.
  ClickSpinArrow(true);
  ClickSpinArrow(true);
  EXPECT_EQ(w().LabeledEditSplitSize->Text(), "333334");
  EXPECT_EQ(w().splitSize(), 333334);
  ClickSpinArrow(false);
  EXPECT_EQ(w().LabeledEditSplitSize->Text(), "500000");
  ClickSpinArrow(true);
  Execute();
  EXPECT_EQ(ReadAll(report + "._1").size(), 333334u);
  EXPECT_EQ(ReadAll(report + "._2").size(), 333334u);
  // The last part takes what remains: 1000000 - 2 * 333334 = 333332.
  EXPECT_EQ(ReadAll(report + "._3").size(), 333332u);
  EXPECT_EQ(ReadAll(report + "._1") + ReadAll(report + "._2") + ReadAll(report + "._3"),
            ReadAll(report));
  // A finished run puts the bar back to 0, while a failed one leaves it where it stopped.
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
  // The number of parts is rounded up: 1000000 / 695000 is about 1.44, so 2. The second part then
  // gets the remaining 305000 bytes.
  EXPECT_EQ(Fields(), report + "|report.pdf._1|695000|2e||");
  Execute();
  EXPECT_EQ(ReadAll(report + "._1").size(), 695000u);
  EXPECT_EQ(ReadAll(report + "._2").size(), 305000u);
  EXPECT_FALSE(Exists(report + "._3"));

  // 5000 bytes at a default of 1 clamps to 1000 parts, which cannot hold the file.
  w().EditDefaultSplitSize->setText("1");
  const std::string small = File("small.bin", 5000);
  DropFile(small);
  EXPECT_EQ(Fields(), small + "|small.bin._1|1|1000e||");
  Execute();
  ASSERT_EQ(desktop_.errors.size(), 1u);
  EXPECT_EQ(desktop_.errors[0], "Unable to split file \"" + small +
                                    "\": 1000 parts of 1 bytes cannot hold its 5000 bytes");
  // The capacity check comes before any writing, so a refused split leaves no first part behind.
  EXPECT_FALSE(Exists(small + "._1"));
}

TEST_F(WindowTest, DropOnSplitFailsOnBadNumbersAfterFillingTheFields) {
  ShowWindow();
  struct Row {
    std::string defaultSize, message;
    bool readable;
  };
  const std::vector<Row> rows = {
      {"abc", "\"abc\" is an invalid integer", true},
      {"0", "Division by zero", true},
      {"695000", "\"\" is an invalid integer", false},  // no size was ever read
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.defaultSize);
    // Each row needs a window that has read no file. A size remembered from an earlier row would
    // stand in for the empty one, and the last row would lose its failure.
    window_ = std::make_unique<TFormPrincipal>(
        desktop_, WindowSetup{Path("quarvel.xml"), kOwnExecutable, kUpdateUrl, {}});
    ShowWindow();
    w().EditDefaultSplitSize->setText(Q(row.defaultSize));
    const std::string path = row.readable ? File("f.bin", 10) : Path("unreadable.bin");
    // The desktop is shared by all rows, so its errors would otherwise pile up from row to row.
    desktop_.errors.clear();
    DropFile(path);
    EXPECT_EQ(desktop_.errors, std::vector<std::string>{row.message});
    // Path, output name and size are filled in before the arithmetic fails, which leaves the
    // number of parts at 1.
    EXPECT_EQ(Fields(), path + "|" + FileNameOf(path) + "._1|" + row.defaultSize + "|1e||");
  }
}

TEST_F(WindowTest, CancelledSplitDialogSwitchesBackToSplitting) {
  ShowWindow();
  ChooseWithSplitButton(std::nullopt);
  // Even with no file ever chosen, cancelling enables the spin edit: "1d" becomes "1e".
  EXPECT_EQ(Fields(), "|||1e||");

  const std::string report = File("report.pdf", 1000);
  ChooseWithSplitButton(report);
  const std::string first = File("data._1", 3);
  ChooseWithMergeButton(first);
  // Choosing a first part by button blanks the split fields and disables the spin edit, and the
  // output name is the part's name without "._1". The split file is still remembered, which is why
  // the cancel below can bring it back.
  EXPECT_EQ(Fields(), "|||1d|" + first + "|data");
  ChooseWithSplitButton(std::nullopt);
  EXPECT_EQ(Fields(), report + "|report.pdf._1|1000|1e||");
  EXPECT_EQ(w().fileToMerge(), first);  // remembered, not shown
}

TEST_F(WindowTest, RefusalsChangeNothing) {
  ShowWindow();
  const std::string first = File("data._1", 3);
  ChooseWithMergeButton(first);
  const std::string before = Fields();
  // Refused without a message: the list compared further down holds just the one about the
  // extension.
  ChooseWithSplitButton(std::string(kOwnExecutable));  // the program itself
  EXPECT_EQ(Fields(), before);
  ChooseWithMergeButton(File("data._2", 3));  // not a first part
  EXPECT_EQ(Fields(), before);
  ChooseWithMergeButton(std::nullopt);
  EXPECT_EQ(Fields(), before);
  ClickTab(1);
  DropFile(Path("data._2"));
  // The list must hold exactly one message after two attempts with data._2, one by dialog and one
  // by drop.
  EXPECT_EQ(desktop_.messages, std::vector<std::string>{"First file must have an extension 1"});
  EXPECT_EQ(Fields(), before);
  // On the last two pages a drop has no effect on the fields.
  for (int page : {2, 3}) {
    ClickTab(page);
    DropFile(File("x.bin", 3));
    EXPECT_EQ(Fields(), before);
  }
  // Checked before the drop below, which names a path that need not exist on the machine running
  // the test.
  EXPECT_TRUE(desktop_.errors.empty());

  // Dropped, the program's own file is accepted.
  ClickTab(0);
  DropFile(kOwnExecutable);
  EXPECT_EQ(w().fileToSplit(), kOwnExecutable);
}

TEST_F(WindowTest, MergeByDropUsesTheFieldsAndWritesBesideTheFirstPart) {
  ShowWindow();
  const std::string report = File("report.pdf", 1000);
  ChooseWithSplitButton(report);
  WriteAll(Path("report.pdf._1"), "one-");
  WriteAll(Path("report.pdf._2"), "two");
  ClickTab(1);
  Drop({QUrl::fromLocalFile(Q(Path("report.pdf._1"))), QUrl::fromLocalFile(Q(Path("zzz")))});
  // The first URL is taken and the second, which names no existing file, is ignored. Unlike the
  // merge button, a drop leaves the spin edit enabled and really clears the file to split.
  EXPECT_EQ(Fields(), "|||1e|" + Path("report.pdf._1") + "|report.pdf");
  EXPECT_EQ(w().fileToSplit(), "");
  EXPECT_EQ(w().fileSizeText(), "1000");  // kept
  Execute();
  // The output name is resolved in the first part's folder, so the merge replaces the original
  // 1000 bytes of report.pdf.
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
  // The web address is skipped and the local file after it is used. Percent encoding keeps the
  // slashes and turns the byte E9 into %E9, so it reaches the URL without UTF-8 decoding.
  Drop({QUrl("https://example.org/a.bin"), QUrl::fromEncoded("file://" + QByteArray::fromStdString(odd).toPercentEncoding("/"))});
  EXPECT_EQ(w().fileToSplit(), odd);
  EXPECT_EQ(w().fileSizeText(), "10");
  ClickSpinArrow(true);  // 2 parts of 5 bytes
  w().EditDefaultSplitSize->setText("5");
  DropFile(Path("x"));  // fails: no such file, the size stays 10
  EXPECT_EQ(w().fileSizeText(), "10");
}

TEST_F(WindowTest, TypedNumbersAreClampedAndTextIsIgnored) {
  ShowWindow();
  ChooseWithSplitButton(File("f.bin", 1000));
  struct Row {
    QString typed;
    int value;
    std::string splitSize;
  };
  // The file has 1000 bytes. Typing 4 gives 250 each, 5000 is held at 1000 parts of 1 byte,
  // letters leave the previous value standing, and 0 is raised to 1 part of 1000.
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
  // Two parts would make the size 500. The 1 left by the typed 5000 shows that the handler did not
  // run.
  EXPECT_EQ(w().LabeledEditSplitSize->Text(), "1");
}

TEST_F(WindowTest, PagesSwitchExecuteAndExecuteSwitchesPages) {
  ShowWindow();
  // The first click leaves page 0, where the window starts, so each click is a real change of
  // page.
  for (int page : {2, 0, 3, 1}) {
    ClickTab(page);
    EXPECT_EQ(w().ButtonExecute->isEnabled(), page < 2) << page;
  }
  const std::string report = File("report.pdf", 100);
  ChooseWithSplitButton(report);
  ClickSpinArrow(true);
  ClickTab(1);
  Execute();  // a file to split is still selected: split
  EXPECT_EQ(w().Notebook->PageIndex(), 0);
  EXPECT_TRUE(Exists(report + "._2"));
  // Execute's own page change is the program's, so a later selection alone decides.
  ClickTab(2);
  // The click on page 2 disabled Execute. Going back by program does not enable it again, although
  // page 0 normally allows it.
  w().Notebook->SetPageIndex(0);
  EXPECT_FALSE(w().ButtonExecute->isEnabled());
}

TEST_F(WindowTest, ErrorBoxOkGoesOnAndCancelEndsTheProcess) {
  ShowWindow();
  const std::string first = Path("gone._1");
  ClickTab(1);
  // The part exists when it is dropped and is removed afterwards, so the failure comes from the
  // merge and not from the selection.
  WriteAll(first, "x");
  DropFile(first);
  ::unlink(first.c_str());
  Execute();
  EXPECT_EQ(desktop_.errors, std::vector<std::string>{"Unable to open file \"" + first + "\""});
  EXPECT_TRUE(desktop_.endedWith.empty());
  EXPECT_EQ(w().ProgressBar->Position(), 5);  // left where the failure stopped it
  desktop_.answerOk = false;
  Execute();
  // The fake records the exit code 0 instead of ending the process. The first failure, answered
  // with Ok, recorded none.
  EXPECT_EQ(desktop_.endedWith, std::vector<int>{0});
}

TEST_F(WindowTest, ErrorBoxTextAddsTheDotAndTheInstructions) {
  EXPECT_EQ(ErrorBoxText("Division by zero"),
            "Division by zero.\r\rPress Ok to ignore and risk data corruption.\rPress Cancel to "
            "kill the program.");
  // A text that already ends in a dot gets no second one.
  EXPECT_EQ(ErrorBoxText("Done."), "Done.\r\rPress Ok to ignore and risk data corruption.\rPress "
                                   "Cancel to kill the program.");
}

TEST_F(WindowTest, ANestedHandlerFailsOnItsOwnAndTheOuterSplitGoesOn) {
  ShowWindow();
  const std::string report = File("report.pdf", 300000);
  ChooseWithSplitButton(report);
  ClickSpinArrow(true);
  ClickSpinArrow(true);
  // While the split runs, the user chooses a first part and presses Execute again: that
  // merge would write over the file being split, so it fails in its own error box.
  WriteAll(Path("report.pdf.x._1"), "x");
  bool nestedRan = false;
  // A zero timer fires when events are next processed, which here happens inside the outer split.
  // The lambda refers to locals of the test, so it must run before the test returns.
  QTimer::singleShot(0, window_.get(), [&] {
    nestedRan = true;
    // Execute prefers a file to split, so that field must be empty for the nested press to become
    // a merge.
    w().LabeledEditFileToSplit->SetText("");
    w().LabeledEditFileToMerge->SetText(Path("report.pdf.x._1"));
    w().LabeledEditMergedOutputFile->SetText("report.pdf");
    Execute();
  });
  Execute();
  EXPECT_TRUE(nestedRan);
  EXPECT_EQ(desktop_.errors, std::vector<std::string>{"Unable to create file \"" + report + "\""});
  // The outer split still yields three complete parts, although the fields it started from were
  // changed under it, and the nested failure adds one error and leaves the source intact.
  EXPECT_EQ(ReadAll(report + "._1") + ReadAll(report + "._2") + ReadAll(report + "._3"),
            ReadAll(report));
  EXPECT_EQ(ReadAll(report).size(), 300000u);
}

TEST_F(WindowTest, UpdateLinkOpensTheAddressAndProgressIsLimited) {
  ShowWindow();
  ClickTab(3);
  QTest::mouseClick(w().LabelUpdate, Qt::LeftButton);
  EXPECT_EQ(desktop_.openedUrls, std::vector<std::string>{kUpdateUrl});
  // The position is held within 0 to 100.
  for (auto [set, held] : {std::pair{150, 100}, {-3, 0}, {42, 42}}) {
    w().SetProgressPosition(set);
    EXPECT_EQ(w().ProgressPosition(), held);
  }
}

TEST_F(WindowTest, FirstShowRestoresTheStoredValues) {
  struct Row {
    std::string stored;
    int index;
    std::string failure;
  };
  // The index -1 is accepted as no selection, and a dollar prefix or leading blank still reads as
  // a number. In rows with a failure the index is not compared.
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
    WriteAll(Path("quarvel.xml"), "<CONFIG><TApplication><FormPrincipal defspllitsize=\"12&amp;\" "
                                  "defoperation=\"" + row.stored + "\"/></TApplication></CONFIG>");
    // The values are restored on a window's first show, so each row takes a new window after its
    // settings file is written.
    window_ = std::make_unique<TFormPrincipal>(
        desktop_, WindowSetup{Path("quarvel.xml"), kOwnExecutable, kUpdateUrl, {}});
    EXPECT_EQ(testing::FailureText([&] { w().ShowFirstTime(); }),
              row.failure.empty() ? "(no failure)" : row.failure);
    // The stored size is restored as plain text, with &amp; decoded, even when the stored
    // operation is unusable.
    EXPECT_EQ(w().EditDefaultSplitSize->text(), QStringLiteral("12&"));
    if (row.failure.empty()) {
      EXPECT_EQ(w().RadioGroup->ItemIndex(), row.index);
      EXPECT_TRUE(w().isVisible());
    } else {
      // The failure comes out of ShowFirstTime itself, before the window becomes visible.
      EXPECT_FALSE(w().isVisible());
    }
  }
}

TEST_F(WindowTest, CloseSavesAndAFailedSaveKeepsTheWindowOpen) {
  ShowWindow();
  int terminations = 0;
  // Closing saves and then calls this hook; the window does not hide itself, so it is still
  // visible after a successful save.
  w().RequestTermination = [&] { ++terminations; };
  EXPECT_EQ(w().RadioGroup->ItemIndex(), 0);
  EXPECT_EQ(w().EditDefaultSplitSize->text(), QStringLiteral("695000"));
  w().RadioGroup->SetItemIndex(2);
  w().EditDefaultSplitSize->setText("\"<&>\"");
  w().close();
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(w().isVisible());
  // Quotes, < and & are escaped in the attribute, while > is written as it is. Lines end in CR LF.
  EXPECT_EQ(ReadAll(Path("quarvel.xml")),
            "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"2\" "
            "defspllitsize=\"&quot;&lt;&amp;>&quot;\"/></TApplication>\r\n</CONFIG>\r\n");

  ::unlink(Path("quarvel.xml").c_str());
  // A directory in the file's place makes creating the file fail whatever rights the test runs
  // with.
  ASSERT_EQ(::mkdir(Path("quarvel.xml").c_str(), 0755), 0);
  w().close();
  EXPECT_EQ(desktop_.errors, std::vector<std::string>{"Unable to create file \"" + Path("quarvel.xml") + "\""});
  // The count stays at 1 because a failed save does not ask for termination, so the user's
  // settings are not lost with the window.
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(w().isVisible());
}

}  // namespace
}  // namespace quarvel
