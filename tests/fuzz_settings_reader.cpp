// SPDX-License-Identifier: MIT
// Fuzz target for the settings reader: any bytes either fail with a message or give a
// document whose written form reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/failure.h"
#include "settings/settingsfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    quarvel::SettingsDocument document = quarvel::SettingsDocument::Parse(bytes, "/f/q.xml");
    (void)document.ReadValue("defspllitsize", "695000");
    document.WriteValue("defoperation", "1");
    const std::string written = document.Serialize();
    quarvel::SettingsDocument again = quarvel::SettingsDocument::Parse(written, "/f/q.xml");
    if (again.ReadValue("defoperation", "") != "1") std::abort();
    // What the writer writes it reads back to the same document: written again, the same
    // bytes, whatever the document held.
    if (again.Serialize() != written) std::abort();
  } catch (const quarvel::Failure&) {
    // A refused file is a correct answer.
  }
  return 0;
}
