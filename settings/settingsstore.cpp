// SPDX-License-Identifier: MIT
#include "settings/settingsstore.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/naming.h"
#include "settings/userfolders.h"

namespace quarvel {
namespace {

// Whether the user's own file is the one to read: it exists, or its folder cannot be
// looked into (which reading it then reports, rather than silently take the default).
bool TakesOver(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// A program installed by the system (the package, or any prefix under /usr): its folder is
// not the user's to keep settings in, whoever runs it, root included.
bool IsSystemInstall(const std::string& executable) {
  return executable.starts_with("/usr/") || FolderOf(executable).ends_with("/usr/lib/quarvel");
}

}  // namespace

std::string SettingsPathFor(const std::string& executable) {
  return ChangeExtension(executable, ".xml");
}

std::string SettingsLocation::ReadPath() const {
  return fallback.empty() || TakesOver(path) ? path : fallback;
}

SettingsLocation SettingsLocationFor(const std::string& executable) {
  // Without the program's own path, no folder is derived from it (the current folder
  // least of all): the user's own place only.
  if (executable.empty() || executable[0] != '/') {
    return SettingsLocation(UserFolder("XDG_CONFIG_HOME", ".config") + "/quarvel/quarvel.xml");
  }
  const std::string beside = SettingsPathFor(executable);
  if (!IsSystemInstall(executable) && ::access(FolderOf(beside).c_str(), W_OK) == 0) return beside;
  return SettingsLocation(
      UserFolder("XDG_CONFIG_HOME", ".config") + "/quarvel/" + beside.substr(beside.rfind('/') + 1),
      beside);
}

SettingsStore::SettingsStore(SettingsLocation location) : location_(std::move(location)) {}

void SettingsStore::OpenDocument() {
  if (openCount_ > 0) {
    ++openCount_;
    return;
  }
  document_ = std::make_unique<SettingsDocument>(SettingsDocument::Load(location_.ReadPath()));
  openCount_ = 1;
}

void SettingsStore::CloseDocument() {
  if (--openCount_ > 0) return;
  // The document is gone whatever the write does, so the next open reads the file again.
  const std::unique_ptr<SettingsDocument> document = std::move(document_);
  if (!document->changed()) return;
  // The user's own config folder may not exist yet.
  if (!location_.fallback.empty()) MakePrivateFolders(FolderOf(location_.path));
  document->Save(location_.path);
}

void SettingsStore::CloseAfterFailure() noexcept {
  try {
    CloseDocument();
  } catch (...) {
    // The failure that brought us here is the one to report.
  }
}

void SettingsStore::RestoreSettings() {
  OpenDocument();
  try {
    for (auto& value : StoredValues) value.Value = document_->ReadValue(value.Name, value.Value);
    restored_ = true;
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
  CloseDocument();
}

void SettingsStore::SaveSettings() {
  if (!restored_) return;
  OpenDocument();
  try {
    if (OnSavingProperties) OnSavingProperties();
    for (const auto& value : StoredValues) {
      // No attribute value holds a control character: the fallback stands for "absent".
      if (value.OnlyOnceChosen && value.Value == value.Initial &&
          document_->ReadValue(value.Name, "\x01") == "\x01") {
        continue;
      }
      document_->WriteValue(value.Name, value.Value);
    }
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
  CloseDocument();
}

}  // namespace quarvel
