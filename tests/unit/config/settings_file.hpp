#pragma once

#include <memory>
#include <string>

#include "platform/ini_reader.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {

/// A settings file holding `text` in a fresh folder, with a reader on it.
struct SettingsFile {
  explicit SettingsFile(const std::string& text)
      : path((folder.Path() / "pbxcollector.ini").string()), reader(platform::MakeIniReader()) {
    WriteFile(path, text);
    reader->SetPath(path);
  }

  TempFolder folder;
  std::string path;
  std::unique_ptr<platform::IniReader> reader;
};

}  // namespace pbx::testing
