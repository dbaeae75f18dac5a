/*
 * Fills the health settings key by key, storing each value before the next is read, so that a
 * failure leaves the earlier ones applied.
 */
#include "config/health_settings.hpp"

#include <string_view>

#include "config/settings.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {

void ReadHealthSettings(platform::IniReader& reader, HealthSettings& settings) {
  settings.silenceInterval = ReadSecondsSetting(reader, "silence_interval", 0);
  const std::string statusFile = reader.ReadKey(kSettingsSection, "status_file", kAbsentKey);
  // Only absence resets the path; an empty value is stored as such, since the two mean different
  // things.
  if (statusFile == kAbsentKey) {
    settings.statusFile.reset();
  } else {
    settings.statusFile = statusFile;
  }
  // The last argument is the least value accepted, so 0 is refused here though the other intervals
  // take it.
  settings.statusInterval = ReadSecondsSetting(reader, "status_interval", 15, 1);
  settings.keepaliveInterval = ReadSecondsSetting(reader, "keepalive_interval", 0);
  settings.finishedFilesWarning = ReadSecondsSetting(reader, "finished_files_warning", 0);
}

}  // namespace pbx
