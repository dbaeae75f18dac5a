/*
 * Reads two paths as trimmed text without checking them; an absent key and an empty one both come
 * back empty, so the default is left to whoever uses them.
 */
#include "config/instance_settings.hpp"

#include <string_view>

#include "config/setting_table.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {

InstanceSettings ReadInstanceSettings(platform::IniReader& reader) {
  const auto read = [&](std::string_view key) {
    return std::string(TrimBlanksAndReturns(reader.ReadKey(kSettingsSection, key, "")));
  };
  InstanceSettings settings;
  settings.dataFolder = read("data_folder");
  settings.stateFile = read("state_file");
  return settings;
}

}  // namespace pbx
