// SPDX-License-Identifier: MIT
#include "window/qtdesktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <clocale>
#include <string>

#include "window/texts.h"

namespace quarvel {
namespace {

QString ForDisplay(const std::string& text) {
  // Qt breaks label lines at line feeds only.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

// Places the box centred on the screen, whatever its owner. Its text is shown as it is: a
// path or a stored value may hold what a rich-text label would take for markup (even an
// image to load).
void Centre(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  box.adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    box.move(screen->availableGeometry().center() - box.rect().center());
  }
}

// The same, waiting for it.
int RunCentred(QMessageBox& box) {
  Centre(box);
  return box.exec();
}

}  // namespace

bool UseQtTranslations(QTranslator& texts) {
  const char* set = std::setlocale(LC_MESSAGES, nullptr);
  const std::string messages = set ? set : "C";
  if (messages == "C" || messages.starts_with("C.") || messages == "POSIX") return false;
  // The language of the catalogue gettext chose (LANGUAGE may have chosen another than the
  // locale's); without one of ours, the locale's own.
  static constexpr char kHeader[] = "";  // gettext's key of a catalogue's header
  const std::string header = ::dgettext(kTextDomain, kHeader);
  const size_t field = header.find("Language: ");
  const std::string language =
      field == std::string::npos ? messages.substr(0, messages.find_first_of(".@"))
                                 : header.substr(field + 10, header.find('\n', field) - field - 10);
  if (!texts.load(QLocale(QString::fromStdString(language)), QStringLiteral("qtbase"),
                  QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  QCoreApplication::installTranslator(&texts);
  return true;
}

void UseWindowIcon() {
  static bool set = false;
  if (set) return;
  set = true;
  QIcon icon;
  for (const char* size : {"16", "32", "64", "256"}) {
    icon.addFile(QStringLiteral(":/quarvel/icon-%1.png").arg(QLatin1String(size)));
  }
  QApplication::setWindowIcon(icon);
}

void QtDesktop::ShowMessage(const std::string& text) {
  UseWindowIcon();
  QMessageBox box(QMessageBox::Information, QStringLiteral("Quarvel"), ForDisplay(text),
                  QMessageBox::Ok, Owner);
  RunCentred(box);
}

bool QtDesktop::ShowError(const std::string& message) {
  UseWindowIcon();
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Quarvel"),
                  ForDisplay(ErrorBoxText(message)), QMessageBox::Ok | QMessageBox::Cancel, Owner);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Cancel);
  return RunCentred(box) == QMessageBox::Ok;
}

void QtDesktop::ShowNotice(const std::string& text) {
  // One box, however many notices come while it is up: a request of many files that fail
  // would otherwise open as many boxes. It keeps the latest lines.
  constexpr qsizetype kLines = 12;
  if (!notice_) {
    noticeLines_.clear();
    noticeDue_ = false;  // a redraw of a closed box went with it
  }
  noticeLines_.append(ForDisplay(text));
  if (noticeLines_.size() > kLines) {
    noticeLines_ = noticeLines_.mid(noticeLines_.size() - kLines);
    noticeLines_.front() = QStringLiteral("\u2026");
  }
  if (notice_) {
    // Redrawn once for all that come within a tenth of a second.
    if (!noticeDue_) {
      noticeDue_ = true;
      QTimer::singleShot(100, notice_, [this] {
        noticeDue_ = false;
        if (notice_) notice_->setText(noticeLines_.join(QLatin1Char('\n')));
      });
    }
    return;
  }
  UseWindowIcon();
  notice_ = new QMessageBox(QMessageBox::Information, QStringLiteral("Quarvel"),
                            noticeLines_.join(QLatin1Char('\n')), QMessageBox::Ok, Owner);
  notice_->setAttribute(Qt::WA_DeleteOnClose);
  // Not modal: the window, and the requests after this one, go on while it is up.
  notice_->setWindowModality(Qt::NonModal);
  Centre(*notice_);
  notice_->show();
}

bool QtDesktop::AskQuestion(const std::string& question, const std::function<bool()>& stillWanted) {
  UseWindowIcon();
  QMessageBox box(QMessageBox::Question, QStringLiteral("Quarvel"), ForDisplay(question),
                  QMessageBox::Yes | QMessageBox::No, Owner);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  // The start that asked may be interrupted while the question is open: then nobody wants
  // the answer, and a Yes clicked afterwards must replace nothing.
  QTimer watch;
  bool withdrawn = false;
  if (stillWanted) {
    QObject::connect(&watch, &QTimer::timeout, &box, [&] {
      if (stillWanted()) return;
      withdrawn = true;
      box.done(QMessageBox::No);
    });
    watch.start(200);
  }
  const int answer = RunCentred(box);
  return !withdrawn && answer == QMessageBox::Yes;
}

std::optional<std::string> QtDesktop::OpenFile(const OpenFileRequest& request) {
  QFileDialog dialog(Owner, QString::fromUtf8(request.title.c_str()));
  dialog.setFileMode(request.folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
  if (request.folder) dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setViewMode(QFileDialog::Detail);
  // "*.*" means every file where it comes from; here it would hide names without a dot.
  const QString pattern = request.filterPattern == "*.*"
                              ? QStringLiteral("*")
                              : QString::fromUtf8(request.filterPattern.c_str());
  QString name = QString::fromUtf8(request.filterName.c_str());
  name.replace(QStringLiteral("(*.*)"), QStringLiteral("(") + pattern + QStringLiteral(")"));
  if (!request.folder) dialog.setNameFilter(name);
  if (!request.initialDirectory.empty()) {
    dialog.setDirectory(QFile::decodeName(QByteArray::fromStdString(request.initialDirectory)));
  }
  if (!request.fileName.empty()) {
    dialog.selectFile(QFile::decodeName(QByteArray::fromStdString(request.fileName)));
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return QFile::encodeName(dialog.selectedFiles().first()).toStdString();
}

void QtDesktop::OpenUrl(const std::string& url) {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(url.c_str())));
}

}  // namespace quarvel
