#pragma once

#include <memory>
#include <string>

#include "config/site_table.hpp"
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

/// Builds `table` from `reader` and throws its first refusal, as a start
/// fails on it.
inline void BuildSitesOrThrow(platform::IniReader& reader, SiteTable& table) {
  BuildSiteTable(reader, table);
  if (!table.refused.empty())
    throw table.refused.front();
}

}  // namespace pbx::testing
