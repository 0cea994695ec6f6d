// SPDX-License-Identifier: MIT
#include "engine/translate.h"

#include <clocale>
#include <cstring>

#include "engine/failure.h"

namespace quarvel {

std::string Fill(const char* words, const std::vector<std::string>& values,
                 const std::string& path) {
  std::string text;
  for (const char* at = words; *at;) {
    // The nearest closing brace ends the key, so "{a{0}" has the key "a{0" and is copied unfilled,
    // as is a brace that nothing closes.
    const char* close = *at == '{' ? std::strchr(at, '}') : nullptr;
    if (!close) {
      text += *at++;
      continue;
    }
    const std::string key(at + 1, close);
    at = close + 1;
    if (key == "path") {
      text += QuotedPath(path);
      continue;
    }
    const bool quoted = !key.empty() && key[0] == 'q';
    const std::string digit = key.substr(quoted ? 1 : 0);
    if (digit.size() != 1 || digit[0] < '0' || digit[0] > '9') {
      // Not a place: a brace of the text itself.
      text += '{' + key + '}';
      continue;
    }
    const auto index = static_cast<size_t>(digit[0] - '0');
    // A place beyond the values given counts as empty text. What is appended is not scanned again,
    // so a value holding "{1}" keeps it.
    const std::string value = index < values.size() ? values[index] : std::string();
    text += quoted ? QuotedPath(value) : value;
  }
  return text;
}

void UseTranslations(const std::string& folder) {
  // A process starts in the C locale, where Tr returns the English text whatever folder is bound.
  std::setlocale(LC_ALL, "");
  if (!folder.empty()) ::bindtextdomain(kTextDomain, folder.c_str());
}

}  // namespace quarvel
