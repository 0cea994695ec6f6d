// SPDX-License-Identifier: MIT
#include "window/progresswindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "window/texts.h"

namespace quarvel {

// Shows a job's progress and records the wish to stop it. Update refreshes the labels and bar and
// shows the window if hidden; Cancel, Escape and closing only set one flag, never cleared here,
// which the job's runner must read through Cancelled().
std::string TimeLeftText(int64_t seconds) {
  if (seconds < 0) return {};
  if (seconds < 90) return Fill(Tr("About {0} s left"), {std::to_string(seconds)});
  // Rounds to the nearest minute: 90 s gives (90 + 30) / 60 = 2, 149 s still 2, 150 s 3.
  return Fill(Tr("About {0} min left"), {std::to_string((seconds + 30) / 60)});
}

ProgressWindow::ProgressWindow()
    : file_(new QLabel(this)), bar_(new QProgressBar(this)), left_(new QLabel(this)) {
  setObjectName(QStringLiteral("ProgressWindow"));
  setWindowTitle(QStringLiteral("Quarvel"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  bar_->setRange(0, 100);
  bar_->setFormat(QStringLiteral("%p%"));
  bar_->setAccessibleName(TrQ("Progress"));
  // A name that holds markup is shown literally, not rendered as rich text.
  file_->setTextFormat(Qt::PlainText);
  auto* cancel = new QPushButton(TrQ("Cancel"), this);
  cancel->setObjectName(QStringLiteral("ButtonCancel"));
  connect(cancel, &QPushButton::clicked, this, [this] { cancelled_ = true; });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(left_, 1);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(file_);
  layout->addWidget(bar_);
  layout->addLayout(buttons);
  setFixedWidth(320);
}

void ProgressWindow::Update(const std::string& file, int percent, int64_t secondsLeft) {
  file_->setText(QString::fromStdString(file));
  bar_->setValue(percent);
  left_->setText(QString::fromStdString(TimeLeftText(secondsLeft)));
  // Sized before centring, which uses rect(), and only while hidden, so later updates don't pull
  // back a window the user has moved.
  if (!isVisible()) {
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      move(screen->availableGeometry().center() - rect().center());
    }
    show();
  }
}

void ProgressWindow::closeEvent(QCloseEvent* event) {
  cancelled_ = true;
  event->ignore();  // it goes when the job has stopped
}

void ProgressWindow::keyPressEvent(QKeyEvent* event) {
  // A plain QWidget, unlike QDialog, has no Escape handling of its own.
  if (event->key() == Qt::Key_Escape) {
    cancelled_ = true;
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace quarvel
