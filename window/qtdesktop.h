// SPDX-License-Identifier: MIT
// The real desktop, through Qt's dialogs.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QStringList>

#include "form/desktop.h"

class QTranslator;
class QWidget;

namespace quarvel {

// Gives the application its icon, once: the first box, the progress window or, just after it
// is shown, the main window (whose start its pixels would otherwise hold up).
void UseWindowIcon();

// Loads Qt's own texts (Yes, No, Cancel, the file dialog) into `texts` and installs it, in
// the language the program's catalogues speak: none in the C locale, whatever LANGUAGE asks
// for, as gettext does. False where there is none to load.
bool UseQtTranslations(QTranslator& texts);

class QtDesktop : public Desktop {
 public:
  // The window the boxes and the dialog belong to, if one is shown.
  QWidget* Owner = nullptr;

  void ShowMessage(const std::string& text) override;
  bool ShowError(const std::string& message) override;
  void ShowNotice(const std::string& text) override;
  bool AskQuestion(const std::string& question,
                   const std::function<bool()>& stillWanted = {}) override;
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override;
  void OpenUrl(const std::string& url) override;

 private:
  // The notice box while it is up, and the lines it shows: later notices join it.
  QPointer<QMessageBox> notice_;
  QStringList noticeLines_;
  bool noticeDue_ = false;  // a redraw of its lines is on its way
};

}  // namespace quarvel
