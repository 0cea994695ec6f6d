// SPDX-License-Identifier: MIT
// The window's controls, with the behaviour the handlers rely on built in: a value or page
// set by the program never raises a change signal, only the user's action does.
#pragma once

#include <QAbstractSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <string>

#include "form/formmodel.h"
#include "window/texts.h"

class QButtonGroup;
class QGridLayout;

namespace quarvel {

// An edit field with its caption label 3 pixels above it. The text is a byte string: what
// the program put there comes back byte for byte, even when it is no valid UTF-8.
class LabeledLineEdit : public QLineEdit {
  Q_OBJECT
 public:
  LabeledLineEdit(const QString& caption, QWidget* parent);
  std::string Text() const;
  void SetText(const std::string& bytes);
  QLabel* EditLabel() const { return label_; }
  // Read-only for the user, and so for assistive technology too.
  void SetReadOnly();
  // Moves the caption above the field; done on every move while shown, and once by whoever
  // places a field that is not shown yet (a hidden widget gets no move events).
  void PlaceLabel();

 protected:
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* label_;
  std::string bytes_;  // what SetText was given, valid while the shown text is unchanged
};

// A whole number from Minimum to Maximum. The user changes it with the arrows (one step,
// clamped) or by typing; typed text that is no number is ignored, and a number outside the
// range is clamped without rewriting what was typed.
class NumberSpinBox : public QAbstractSpinBox {
  Q_OBJECT
  // Read by Qt's accessibility for a spin box: what a screen reader announces as its value
  // and range.
  Q_PROPERTY(int value READ Value)
  Q_PROPERTY(int minimum READ MinimumValue CONSTANT)
  Q_PROPERTY(int maximum READ MaximumValue CONSTANT)

 public:
  static constexpr int Minimum = SpinField::Minimum;
  static constexpr int Maximum = SpinField::Maximum;

  explicit NumberSpinBox(QWidget* parent);
  // The held number rounded to the nearest integer, a half to the even neighbour.
  int Value() const;
  // Clamped into range; never raises ChangedByUser.
  void SetValue(int value);
  int MinimumValue() const { return Minimum; }
  int MaximumValue() const { return Maximum; }

  void stepBy(int steps) override;

 signals:
  void ChangedByUser();

 protected:
  StepEnabled stepEnabled() const override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 private:
  void TextEdited(const QString& text);
  void UserSets(double value);
  void ShowValue();
  double held_ = Minimum;
};

// Tabbed pages; PageChangedByUser is raised only when the user selects another page.
class PageTabs : public QTabWidget {
  Q_OBJECT
 public:
  explicit PageTabs(QWidget* parent);
  int PageIndex() const { return currentIndex(); }
  void SetPageIndex(int index);

 signals:
  void PageChangedByUser();

 private:
  bool settingPage_ = false;
};

// A progress bar whose position is always within 0 .. 100. Between two positions it may
// draw another value (ShowDrawn), which leaves the position as it is.
class OperationProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  explicit OperationProgressBar(QWidget* parent);
  int Position() const { return position_; }
  void SetPosition(int position);
  void ShowDrawn(int value);
  // While a job runs, the figure; once it has ended, what it came to, until the next.
  void ShowRunning(bool running);
  void ShowOutcome(const QString& said);

 private:
  int position_ = 0;
  QString outcome_;
};

// Radio buttons in two columns, left to right then top to bottom; -1 selects none.
class RadioButtonGroup : public QGroupBox {
  Q_OBJECT
 public:
  RadioButtonGroup(const QString& caption, const QStringList& items, QWidget* parent);
  int ItemIndex() const;
  // Fails outside -1 .. 2 with the model's "TRadioGroup Index %d out of bounds 0-3": the text
  // keeps the name users know, not this class's.
  void SetItemIndex(int index);
  int Count() const;

 signals:
  void ChangedByUser();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Lays the items out row by row in that many columns.
  void Arrange(int columns);

  QButtonGroup* buttons_;
  QGridLayout* grid_;
  int columns_ = 0;
};

// A link: its caption drawn in the palette's link colour, reached with Tab and followed with
// a click, Enter or Space, and known to assistive technology as a link.
class LinkLabel : public QLabel {
  Q_OBJECT
 public:
  LinkLabel(const QString& caption, QWidget* parent);
  QString Caption() const { return caption_; }

 signals:
  void Clicked();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString caption_;
};

}  // namespace quarvel
