// SPDX-License-Identifier: MIT
#include "window/controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QButtonGroup>
#include <QFile>
#include <QGridLayout>
#include <QKeyEvent>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QTabBar>
#include <algorithm>
#include <cmath>

#include "engine/failure.h"
#include "form/messages.h"
#include "window/mnemonics.h"

namespace quarvel {

// Once per application, before the first control is asked about; below.
void InstallAccessibleInterfaces();

LabeledLineEdit::LabeledLineEdit(const QString& caption, QWidget* parent)
    : QLineEdit(parent), label_(new QLabel(caption, parent)) {
  InstallAccessibleInterfaces();
  label_->setBuddy(this);
  // A file dropped on the field is meant for the window, not typed into the text.
  setAcceptDrops(false);
}

void LabeledLineEdit::SetReadOnly() {
  setReadOnly(true);
  // Assistive technology may have asked about the field already, and been given an
  // editable one: the next question gets the read-only one.
  if (QAccessible::isActive()) {
    if (QAccessibleInterface* known = QAccessible::queryAccessibleInterface(this)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(known));
    }
  }
}

std::string LabeledLineEdit::Text() const {
  const QString shown = text();
  if (shown == QFile::decodeName(QByteArray::fromStdString(bytes_))) return bytes_;
  return QFile::encodeName(shown).toStdString();
}

void LabeledLineEdit::SetText(const std::string& bytes) {
  bytes_ = bytes;
  setText(QFile::decodeName(QByteArray::fromStdString(bytes)));
}

void LabeledLineEdit::PlaceLabel() {
  label_->adjustSize();
  label_->move(x(), y() - label_->height() - 3);
}

void LabeledLineEdit::moveEvent(QMoveEvent* event) {
  QLineEdit::moveEvent(event);
  PlaceLabel();
}

void LabeledLineEdit::showEvent(QShowEvent* event) {
  QLineEdit::showEvent(event);
  PlaceLabel();
}

NumberSpinBox::NumberSpinBox(QWidget* parent) : QAbstractSpinBox(parent) {
  setAcceptDrops(false);
  lineEdit()->setAcceptDrops(false);
  ShowValue();
  connect(lineEdit(), &QLineEdit::textEdited, this, &NumberSpinBox::TextEdited);
}

int NumberSpinBox::Value() const { return static_cast<int>(std::nearbyint(held_)); }

void NumberSpinBox::SetValue(int value) {
  const double clamped = std::clamp(value, Minimum, Maximum);
  if (clamped == held_) return;
  held_ = clamped;
  ShowValue();
}

void NumberSpinBox::stepBy(int steps) {
  UserSets(std::clamp(Value() + steps, Minimum, Maximum));
  ShowValue();
}

void NumberSpinBox::UserSets(double value) {
  if (value == held_) return;
  held_ = value;
  emit ChangedByUser();
}

void NumberSpinBox::TextEdited(const QString& text) {
  bool ok = false;
  const double typed = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(typed)) return;
  UserSets(std::clamp<double>(typed, Minimum, Maximum));
}

void NumberSpinBox::ShowValue() { lineEdit()->setText(QString::number(Value())); }

QAbstractSpinBox::StepEnabled NumberSpinBox::stepEnabled() const {
  StepEnabled enabled = StepNone;
  if (Value() > Minimum) enabled |= StepDownEnabled;
  if (Value() < Maximum) enabled |= StepUpEnabled;
  return enabled;
}

// Any text may be typed; what is not a number simply leaves the value alone.
QValidator::State NumberSpinBox::validate(QString&, int&) const { return QValidator::Acceptable; }
void NumberSpinBox::fixup(QString&) const {}

PageTabs::PageTabs(QWidget* parent) : QTabWidget(parent) {
  connect(this, &QTabWidget::currentChanged, this, [this] {
    if (!settingPage_) emit PageChangedByUser();
  });
}

void PageTabs::SetPageIndex(int index) {
  settingPage_ = true;
  setCurrentIndex(index);
  settingPage_ = false;
}

OperationProgressBar::OperationProgressBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  // While a job runs, the figure says how far it is (the window turns it on), where the
  // bar's length alone is hard to read.
  setTextVisible(false);
  setFormat(QStringLiteral("%p%"));
}

void OperationProgressBar::ShowRunning(bool running) {
  if (running) outcome_.clear();
  setFormat(running ? QStringLiteral("%p%") : QString(outcome_).replace('%', QStringLiteral("%%")));
  setTextVisible(running || !outcome_.isEmpty());
}

void OperationProgressBar::ShowOutcome(const QString& said) {
  outcome_ = said;
  setAccessibleDescription(said);
  ShowRunning(false);
}

void OperationProgressBar::SetPosition(int position) {
  position_ = std::clamp(position, 0, 100);
  ShowDrawn(position_);
}

void OperationProgressBar::ShowDrawn(int drawn) {
  drawn = std::clamp(drawn, 0, 100);
  if (drawn != value()) setValue(drawn);
}

RadioButtonGroup::RadioButtonGroup(const QString& caption, const QStringList& items,
                                   QWidget* parent)
    : QGroupBox(caption, parent), buttons_(new QButtonGroup(this)) {
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(6, 6, 6, 6);
  grid_->setSpacing(0);
  for (int i = 0; i < items.size(); ++i) buttons_->addButton(new QRadioButton(items[i], this), i);
  Arrange(2);
  // A click only: a choice made by the program raises nothing.
  connect(buttons_, &QButtonGroup::idClicked, this, [this] { emit ChangedByUser(); });
}

void RadioButtonGroup::Arrange(int columns) {
  if (columns == columns_) return;
  columns_ = columns;
  const QList<QAbstractButton*> items = buttons_->buttons();
  for (QAbstractButton* item : items) grid_->removeWidget(item);
  for (int i = 0; i < items.size(); ++i) grid_->addWidget(items[i], i / columns, i % columns);
  grid_->activate();
}

void RadioButtonGroup::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  // Two columns where the captions fit side by side, as English ones do; one where a
  // language's longer words would be cut.
  int widest[2] = {0, 0};
  const QList<QAbstractButton*> items = buttons_->buttons();
  for (int i = 0; i < items.size(); ++i) {
    QStyleOptionButton option;
    option.initFrom(items[i]);
    // As drawn: a mnemonic's mark takes no room.
    const QString shown = WithoutMnemonic(items[i]->text());
    option.text = shown;
    const QRect text =
        items[i]->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, items[i]);
    const int needs = text.left() + items[i]->fontMetrics().horizontalAdvance(shown);
    // Less than it asks for (a margin the caption does without), never less than it needs.
    items[i]->setMinimumWidth(needs);
    widest[i % 2] = std::max(widest[i % 2], needs);
  }
  const QMargins margins = grid_->contentsMargins();
  Arrange(widest[0] + widest[1] <= contentsRect().width() - margins.left() - margins.right() ? 2
                                                                                             : 1);
}

int RadioButtonGroup::Count() const { return static_cast<int>(buttons_->buttons().size()); }

int RadioButtonGroup::ItemIndex() const { return buttons_->checkedId(); }

void RadioButtonGroup::SetItemIndex(int index) {
  if (index < -1 || index >= Count()) {
    throw ItemIndexOutOfBounds(index, Count());
  }
  if (index >= 0) {
    buttons_->button(index)->setChecked(true);
    return;
  }
  buttons_->setExclusive(false);
  for (QAbstractButton* button : buttons_->buttons()) button->setChecked(false);
  buttons_->setExclusive(true);
}

namespace {

class AccessibleLink : public QAccessibleWidget {
 public:
  explicit AccessibleLink(LinkLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    if (action == pressAction()) {
      emit static_cast<LinkLabel*>(widget())->Clicked();
    } else {
      QAccessibleWidget::doAction(action);
    }
  }
};

// A read-only field as assistive technology should hear it: text that can be read and
// selected, read-only and not editable (Qt's own line edit reports both).
class AccessibleReadOnlyEdit : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit AccessibleReadOnlyEdit(QLineEdit* edit)
      : QAccessibleWidget(edit, QAccessible::EditableText) {}
  QLineEdit* edit() const { return static_cast<QLineEdit*>(widget()); }

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this)
                                              : QAccessibleWidget::interface_cast(type);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.editable = false;
    state.selectableText = true;
    return state;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return edit()->text();
    return QAccessibleWidget::text(t);
  }

  // The text interface, over the field's text.
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index == 0 && edit()->hasSelectedText()) {
      *start = edit()->selectionStart();
      *end = *start + edit()->selectionLength();
    }
  }
  int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int) override { edit()->deselect(); }
  void setSelection(int, int start, int end) override { edit()->setSelection(start, end - start); }
  int cursorPosition() const override { return edit()->cursorPosition(); }
  void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
  QString text(int start, int end) const override { return edit()->text().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(edit()->text().size()); }
  QRect characterRect(int) const override { return QRect(); }
  int offsetAtPoint(const QPoint& point) const override {
    return edit()->cursorPositionAt(edit()->mapFromGlobal(point));
  }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return QString();
  }
};

QAccessibleInterface* AccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("quarvel::LinkLabel") && object && object->isWidgetType()) {
    return new AccessibleLink(static_cast<LinkLabel*>(object));
  }
  if (className == QLatin1String("quarvel::LabeledLineEdit") && object &&
      static_cast<QLineEdit*>(object)->isReadOnly()) {
    return new AccessibleReadOnlyEdit(static_cast<QLineEdit*>(object));
  }
  return nullptr;
}

}  // namespace

// Makes LinkLabel a link to assistive technology and a read-only LabeledLineEdit read-only
// text; once per application, before the first
// one is asked about.
void InstallAccessibleInterfaces() {
  static const bool installed = [] {
    QAccessible::installFactory(AccessibleFactory);
    return true;
  }();
  (void)installed;
}

LinkLabel::LinkLabel(const QString& caption, QWidget* parent) : QLabel(parent), caption_(caption) {
  InstallAccessibleInterfaces();
  // A rich-text anchor takes the palette's link colour, light or dark, and its focus.
  setTextFormat(Qt::RichText);
  setText(QStringLiteral("<a href=\"#\">%1</a>").arg(caption.toHtmlEscaped()));
  setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  setFocusPolicy(Qt::StrongFocus);
  // Read out as its caption, not as the markup that draws it.
  setAccessibleName(caption);
  connect(this, &QLabel::linkActivated, this, &LinkLabel::Clicked);
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
  // Focused, the label is its one link: Enter follows it, and Space too, as on a button.
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
    emit Clicked();
    return;
  }
  QLabel::keyPressEvent(event);
}

}  // namespace quarvel
