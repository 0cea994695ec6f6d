// SPDX-License-Identifier: MIT
#include "settings/userfolders.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel {

void MakePrivateFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

namespace {

// Whether the folder, or the nearest folder above it that exists, is this user's: what a
// program creates below it stays the user's to manage. A root run with another user's
// HOME (sudo -E) must not leave root's folders in that user's home.
bool IsOwnPlace(const std::string& path) {
  // It must be there already: a home that does not exist yet would otherwise be made,
  // root's, under a /home that is root's.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::string UserFolder(const char* variable, const char* underHome) {
  if (const char* set = ::getenv(variable); set && *set == '/' && IsOwnPlace(set)) return set;
  if (const char* home = ::getenv("HOME"); home && *home == '/' && IsOwnPlace(home)) {
    return std::string(home) + "/" + underHome;
  }
  // The home the system records for the user the program runs as.
  const passwd* entry = ::getpwuid(::geteuid());
  return std::string(entry && entry->pw_dir ? entry->pw_dir : "") + "/" + underHome;
}

}  // namespace quarvel
