// SPDX-License-Identifier: MIT
// A desktop whose answers a test scripts, and which remembers what the window asked of it.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "form/desktop.h"

namespace quarvel::testing {

class FakeDesktop : public Desktop {
 public:
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  std::vector<OpenFileRequest> openRequests;
  std::deque<std::optional<std::string>> openAnswers;  // nullopt: the user cancels
  std::vector<std::string> openedUrls;
  std::vector<int> endedWith;
  bool answerOk = true;
  std::vector<std::string> questions;
  std::vector<std::string> notices;
  bool answerYes = false;
  std::function<bool(const std::string&)> onQuestion;  // answers in place of answerYes
  // Answers in place of openAnswers.
  std::function<std::optional<std::string>(const OpenFileRequest&)> onOpen;

  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool ShowError(const std::string& message) override {
    errors.push_back(message);
    return answerOk;
  }
  void ShowNotice(const std::string& text) override { notices.push_back(text); }
  bool AskQuestion(const std::string& question, const std::function<bool()>& = {}) override {
    questions.push_back(question);
    return onQuestion ? onQuestion(question) : answerYes;
  }
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override {
    openRequests.push_back(request);
    if (onOpen) return onOpen(request);
    if (openAnswers.empty()) return std::nullopt;
    auto answer = openAnswers.front();
    openAnswers.pop_front();
    return answer;
  }
  void OpenUrl(const std::string& url) override { openedUrls.push_back(url); }
  void EndProcess(int status) override { endedWith.push_back(status); }
};

}  // namespace quarvel::testing
