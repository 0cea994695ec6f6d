// SPDX-License-Identifier: MIT
#include "form/desktop.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/replacement.h"
#include "engine/translate.h"
#include "form/messages.h"

namespace quarvel {
namespace {

// Names in it are escaped as GNU tools escape them: one that holds a line break, or a
// terminal's control sequence, could otherwise fake lines or take over the terminal.
void WriteLine(const std::string& text) {
  const std::string line = "quarvel: " + TerminalSafe(text);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

std::string WithFinalDot(const std::string& message) {
  return message.ends_with('.') ? message : message + ".";
}

std::string ErrorBoxText(const std::string& message) {
  return WithFinalDot(message) + "\r\r" + Tr("Press Ok to ignore and risk data corruption.") +
         "\r" + Tr("Press Cancel to kill the program.");
}

void Desktop::EndProcess(int status) {
  RemoveTemporaryFiles();
  std::fflush(nullptr);
  ::_exit(status);
}

void HeadlessDesktop::ShowMessage(const std::string& text) { WriteLine(text); }

bool HeadlessDesktop::ShowError(const std::string& message) {
  WriteLine(WithFinalDot(message));
  return true;
}

bool HeadlessDesktop::AskQuestion(const std::string& question, const std::function<bool()>&) {
  // Asked on the terminal the program was started from, as rm -i asks.
  if (::isatty(STDIN_FILENO) != 1) throw Failure(question + " " + Tr(kNobodyToAsk));
  // TRANSLATORS: the answers rpmatch(3) takes in your language, the default (No) in capitals.
  const std::string line = "quarvel: " + TerminalSafe(question) + " " + Tr("[y/N]") + " ";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  char answer[64];
  if (!std::fgets(answer, sizeof answer, stdin)) {
    std::fputc('\n', stderr);
    return false;  // end of input: no
  }
  // Yes as the user's language says it (j in German), and y in every language.
  return ::rpmatch(answer) == 1 || answer[0] == 'y' || answer[0] == 'Y';
}

std::optional<std::string> HeadlessDesktop::OpenFile(const OpenFileRequest&) {
  return std::nullopt;
}

void HeadlessDesktop::OpenUrl(const std::string&) {}

}  // namespace quarvel
