// SPDX-License-Identifier: MIT
#include "controls.h"

#include <QButtonGroup>
#include <QFile>
#include <QGridLayout>
#include <QMouseEvent>
#include <QRadioButton>
#include <QTabBar>
#include <cmath>

#include "failure.h"

namespace quarvel {

// Gives Qt widgets the extra behaviour a form needs: a line edit with its own caption that keeps a
// file name's exact bytes, a number field, tabs, a progress bar, radio buttons and a clickable
// label. Changes by the program and by the user are kept apart: SetValue and SetPageIndex stay
// silent, while typing or stepping a number and picking a tab emit a signal. The caption is a
// sibling of its field, not a child, so it has to be moved whenever the field moves or is shown.
TLabeledEdit::TLabeledEdit(const QString& caption, QWidget* parent)
    : QLineEdit(parent), label_(new QLabel(caption, parent)) {
  label_->setBuddy(this);
  // A file dropped on the field is meant for the window, not typed into the text.
  setAcceptDrops(false);
}

// Gives back the stored bytes while the field still shows their decoding, because decoding a name
// that does not fit the encoding can lose bytes. Edited text is encoded anew.
std::string TLabeledEdit::Text() const {
  const QString shown = text();
  if (shown == QFile::decodeName(QByteArray::fromStdString(bytes_))) return bytes_;
  return QFile::encodeName(shown).toStdString();
}

void TLabeledEdit::SetText(const std::string& bytes) {
  bytes_ = bytes;
  setText(QFile::decodeName(QByteArray::fromStdString(bytes)));
}

void TLabeledEdit::PlaceLabel() {
  label_->adjustSize();
  // With a label 14 pixels high, a field at y 22 puts it at 22 - 14 - 3 = 5.
  label_->move(x(), y() - label_->height() - 3);
}

void TLabeledEdit::moveEvent(QMoveEvent* event) {
  QLineEdit::moveEvent(event);
  PlaceLabel();
}

void TLabeledEdit::showEvent(QShowEvent* event) {
  QLineEdit::showEvent(event);
  PlaceLabel();
}

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  setAcceptDrops(false);
  lineEdit()->setAcceptDrops(false);
  ShowValue();
  connect(lineEdit(), &QLineEdit::textEdited, this, &TSpinEdit::TextEdited);
}

// A typed fraction stays in held_ and is rounded only here; in the default rounding mode 2.5 gives
// 2 and 3.5 gives 4.
int TSpinEdit::Value() const { return static_cast<int>(std::nearbyint(held_)); }

void TSpinEdit::SetValue(int value) {
  const double clamped = std::clamp(value, Minimum, Maximum);
  if (clamped == held_) return;
  held_ = clamped;
  ShowValue();
}

void TSpinEdit::stepBy(int steps) {
  UserSets(std::clamp(Value() + steps, Minimum, Maximum));
  ShowValue();
}

void TSpinEdit::UserSets(double value) {
  if (value == held_) return;
  held_ = value;
  emit ChangedByUser();
}

// The text itself is not rewritten here, so a half-typed number is not changed under the user's
// cursor.
void TSpinEdit::TextEdited(const QString& text) {
  bool ok = false;
  const double typed = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(typed)) return;
  UserSets(std::clamp<double>(typed, Minimum, Maximum));
}

void TSpinEdit::ShowValue() { lineEdit()->setText(QString::number(Value())); }

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
  StepEnabled enabled = StepNone;
  if (Value() > Minimum) enabled |= StepDownEnabled;
  if (Value() < Maximum) enabled |= StepUpEnabled;
  return enabled;
}

// Any text may be typed; what is not a number simply leaves the value alone.
QValidator::State TSpinEdit::validate(QString&, int&) const { return QValidator::Acceptable; }
void TSpinEdit::fixup(QString&) const {}

TNotebook::TNotebook(QWidget* parent) : QTabWidget(parent) {
  connect(this, &QTabWidget::currentChanged, this, [this] {
    if (!settingPage_) emit PageChangedByUser();
  });
}

void TNotebook::SetPageIndex(int index) {
  // setCurrentIndex emits currentChanged before it returns, so the flag needs to cover just this
  // call.
  settingPage_ = true;
  setCurrentIndex(index);
  settingPage_ = false;
}

std::string TNotebook::ActivePageCaption() const {
  return tabText(currentIndex()).remove(QLatin1Char('&')).toStdString();
}

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(false);
}

void TProgressBar::SetPosition(int position) {
  const int limited = std::clamp(position, 0, 100);
  if (limited != value()) setValue(limited);
}

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), buttons_(new QButtonGroup(this)) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(6, 6, 6, 6);
  grid->setSpacing(0);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    buttons_->addButton(button, i);
    // Two columns, filled row by row: item 2 lands in row 1, column 0.
    grid->addWidget(button, i / 2, i % 2);
  }
}

int TRadioGroup::Count() const { return static_cast<int>(buttons_->buttons().size()); }

int TRadioGroup::ItemIndex() const { return buttons_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
  if (index < -1 || index >= Count()) {
    throw Failure("TRadioGroup Index " + std::to_string(index) + " out of bounds 0-" +
                  std::to_string(Count()));
  }
  if (index >= 0) {
    buttons_->button(index)->setChecked(true);
    return;
  }
  // An exclusive group does not let its checked button be unchecked, so index -1 has to lift that
  // rule for a moment.
  buttons_->setExclusive(false);
  for (QAbstractButton* button : buttons_->buttons()) button->setChecked(false);
  buttons_->setExclusive(true);
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // A press that is dragged off the label before the release does not count as a click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
}

}  // namespace quarvel
