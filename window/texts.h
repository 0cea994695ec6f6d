// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include "engine/translate.h"

namespace quarvel {

// A text of the window in the user's language; the module has the catalogues speak UTF-8.
inline QString TrQ(const char* english) { return QString::fromUtf8(Tr(english)); }

}  // namespace quarvel
