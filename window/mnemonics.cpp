// SPDX-License-Identifier: MIT
#include "window/mnemonics.h"

namespace quarvel {

QString WithMnemonic(const QString& caption, QString& taken) {
  QString escaped = caption;
  escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
  const auto free = [&](qsizetype i) {
    const QChar c = caption[i];
    return c.isLetterOrNumber() && !taken.contains(c.toLower());
  };
  qsizetype chosen = -1;
  // The first letter of a word reads best; any letter will do.
  for (qsizetype i = 0; i < caption.size() && chosen < 0; ++i) {
    if ((i == 0 || !caption[i - 1].isLetterOrNumber()) && free(i)) chosen = i;
  }
  for (qsizetype i = 0; i < caption.size() && chosen < 0; ++i) {
    if (free(i)) chosen = i;
  }
  if (chosen < 0) return escaped;
  taken += caption[chosen].toLower();
  // The position in the escaped text: each '&' before it was doubled.
  const qsizetype at = chosen + caption.left(chosen).count(QLatin1Char('&'));
  return escaped.insert(at, QLatin1Char('&'));
}

QString WithoutMnemonic(const QString& caption) {
  QString shown;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == QLatin1Char('&') && i + 1 < caption.size()) ++i;
    shown += caption[i];
  }
  return shown;
}

}  // namespace quarvel
