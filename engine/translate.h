// SPDX-License-Identifier: MIT
// The texts a user reads, in the user's language: gettext's catalogues of the domain
// "quarvel", looked up by the English text itself, so that where no catalogue is found (the
// C and English locales among them) every text is exactly the English one.
#pragma once

#include <libintl.h>

#include <string>
#include <vector>

// Marks a text for the catalogues where it is defined, to be looked up where it is shown.
#define N_(text) text

namespace quarvel {

inline constexpr char kTextDomain[] = "quarvel";

// The text in the user's language. The program and the window module share one process, and
// each asks by the domain, so that neither depends on which one bound it.
inline const char* Tr(const char* english) { return ::dgettext(kTextDomain, english); }

// The words with their places filled: {0} to {9} by the values as they are, {q0} to {q9}
// by the same quoted as names are, {path} by `path` quoted. Translations reorder the places
// as their language needs.
std::string Fill(const char* words, const std::vector<std::string>& values,
                 const std::string& path = {});

// Takes the user's locale and the catalogues from `folder` (LANG/LC_MESSAGES/quarvel.mo).
void UseTranslations(const std::string& folder);

}  // namespace quarvel
