// SPDX-License-Identifier: MIT
// The user's folders: where the settings and the single-instance guard live.
#pragma once

#include <string>

namespace quarvel {

// Creates the folder and those above it that are missing, each for this user alone.
void MakePrivateFolders(const std::string& path);
// A folder of the user's by the XDG rules: the absolute path in the environment variable,
// or `underHome` in the home folder ($HOME, or the one the system records for this user).
// A variable or $HOME that names another user's folder is passed over.
std::string UserFolder(const char* variable, const char* underHome);

}  // namespace quarvel
