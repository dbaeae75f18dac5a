/*
 * Fills HealthSettings from the service section. The numbers go through ReadSecondsSetting with
 * their setting table rows, while status_file is read directly, because absent and empty mean
 * different things for it.
 */
#include "config/health_settings.hpp"

#include <string_view>

#include "config/settings.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

// As constexpr references, these rows are looked up at compile time and must refer to table
// entries with static storage.
constexpr const SettingRow& kSilenceInterval = SettingOf(kSettingsSection, "silence_interval");
constexpr const SettingRow& kStatusInterval = SettingOf(kSettingsSection, "status_interval");
constexpr const SettingRow& kKeepaliveInterval = SettingOf(kSettingsSection, "keepalive_interval");
constexpr const SettingRow& kFinishedFilesWarning =
    SettingOf(kSettingsSection, "finished_files_warning");

}  // namespace

void ReadHealthSettings(platform::IniReader& reader, HealthSettings& settings) {
  settings.silenceInterval = ReadSecondsSetting(reader, kSilenceInterval);
  const std::string statusFile = reader.ReadKey(kSettingsSection, "status_file", kAbsentKey);
  // kAbsentKey as default text tells a missing key from an empty one, which is stored as an empty
  // string.
  if (statusFile == kAbsentKey) {
    settings.statusFile.reset();
  } else {
    settings.statusFile = statusFile;
  }
  settings.statusInterval = ReadSecondsSetting(reader, kStatusInterval);
  settings.keepaliveInterval = ReadSecondsSetting(reader, kKeepaliveInterval);
  settings.finishedFilesWarning = ReadSecondsSetting(reader, kFinishedFilesWarning);
}

}  // namespace pbx
