#include "settingsstore.h"

#include "naming.h"

namespace quarvel {

std::string SettingsPathFor(const std::string& executable) {
  return ChangeExtension(executable, ".xml");
}

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

void SettingsStore::OpenDocument() {
  if (openCount_ > 0) {
    ++openCount_;
    return;
  }
  document_ = std::make_unique<SettingsDocument>(SettingsDocument::Load(path_));
  openCount_ = 1;
}

void SettingsStore::CloseDocument() {
  if (--openCount_ > 0) return;
  // The document is gone whatever the write does, so the next open reads the file again.
  const std::unique_ptr<SettingsDocument> document = std::move(document_);
  if (document->changed()) document->Save(path_);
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
    if (OnRestoreProperties) OnRestoreProperties();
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
    for (const auto& value : StoredValues) document_->WriteValue(value.Name, value.Value);
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
  CloseDocument();
}

}  // namespace quarvel
