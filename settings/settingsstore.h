// SPDX-License-Identifier: MIT
// The two settings kept from run to run: when they are read into the window and written
// back, around a document that exists only while a restore or save runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settings/settingsfile.h"

namespace quarvel {

struct StoredValue {
  std::string Name;
  std::string Value;
  // Written only once it differs from the value it starts with, or the file holds it: a
  // value added later leaves the files of earlier versions as they were.
  bool OnlyOnceChosen = false;
  std::string Initial = {};
};

// The settings file of an executable: its path with the extension changed to ".xml".
std::string SettingsPathFor(const std::string& executable);

// Where the settings are saved, and what is read while that file does not exist yet.
struct SettingsLocation {
  SettingsLocation(std::string path, std::string fallback = "")  // NOLINT: a path is a place
      : path(std::move(path)), fallback(std::move(fallback)) {}
  std::string path;
  std::string fallback;  // empty: none
  // The file a restore or save reads now.
  std::string ReadPath() const;
};

// The settings of an executable: beside it when its folder is writable. Otherwise (a
// system-wide install) in the user's own config folder, $XDG_CONFIG_HOME/quarvel or
// ~/.config/quarvel, with the file beside the program as the first-run default.
SettingsLocation SettingsLocationFor(const std::string& executable);

class SettingsStore {
 public:
  explicit SettingsStore(SettingsLocation location);

  // The handlers reach these by position: 0 the default split size, 1 the default operation,
  // 2 the checksum file a split writes ("sfv", "sha256", "none"), 3 how its parts are named
  // ("_1" or "001"), 4 the recovery slices of its PAR2 set ("0": none).
  std::vector<StoredValue> StoredValues{{"defspllitsize", "695000"},
                                        {"defoperation", "0"},
                                        {"defchecksum", "sfv", true, "sfv"},
                                        {"defnaming", "_1", true, "_1"},
                                        {"defrecovery", "0", true, "0"}};

  std::function<void()> OnSavingProperties;

  const std::string& path() const { return location_.path; }

  // Reads the stored values and marks them restored. The document is closed again before
  // this returns: what runs with the values (a split of many minutes) holds nothing open.
  void RestoreSettings();
  // Once restored: runs OnSavingProperties and writes the values, touching the file only
  // when one of them is missing from it or differs.
  void SaveSettings();

 private:
  // Counted, so a save started while another one runs shares its document and the file is
  // written once, by the outermost close.
  void OpenDocument();
  void CloseDocument();
  void CloseAfterFailure() noexcept;

  SettingsLocation location_;
  bool restored_ = false;
  int openCount_ = 0;
  std::unique_ptr<SettingsDocument> document_;
};

}  // namespace quarvel
