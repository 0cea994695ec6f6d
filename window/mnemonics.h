// SPDX-License-Identifier: MIT
// Keyboard mnemonics for the window's captions, chosen when they are shown rather than kept
// in the texts: a translation needs none of its own, and no two captions seen at once share
// a letter.
#pragma once

#include <QString>

namespace quarvel {

// `caption` with a mnemonic: its first letter (from the start of a word, then any) that
// `taken` does not hold yet, marked with '&' as Qt shows it (underlined, Alt with the
// letter), and that letter added to `taken`. A literal '&' is doubled; a caption with no
// free letter is given none.
QString WithMnemonic(const QString& caption, QString& taken);

// The caption as shown, without its mnemonic's mark.
QString WithoutMnemonic(const QString& caption);

}  // namespace quarvel
