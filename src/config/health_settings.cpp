#include "config/health_settings.hpp"

#include <string_view>

#include "config/settings.hpp"
#include "config/site_options.hpp"
#include "core/run_time_error.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = kSettingsSection;
// No value read from a file is a line end, so this default tells an absent key
// from an empty one.
constexpr std::string_view kAbsent = "\n";

// The key's whole number (seconds, or a count); `fallback` when it is absent or
// empty.
std::int32_t Seconds(platform::IniReader& reader, std::string_view key, std::int32_t fallback,
                     std::int32_t least = 0) {
  const std::string text = reader.ReadKey(kSection, key, kAbsent);
  if (text == kAbsent || text.find_first_not_of(" \t") == std::string::npos)
    return fallback;
  const auto seconds = ParseSeconds(text);
  if (!seconds || *seconds < least)
    throw SystemError("Invalid value for " + std::string(key) + ": " + text);
  return *seconds;
}

}  // namespace

void ReadHealthSettings(platform::IniReader& reader, HealthSettings& settings) {
  settings.silenceInterval = Seconds(reader, "silence_interval", 0);
  const std::string statusFile = reader.ReadKey(kSection, "status_file", kAbsent);
  if (statusFile == kAbsent) {
    settings.statusFile.reset();
  } else {
    settings.statusFile = statusFile;
  }
  settings.statusInterval = Seconds(reader, "status_interval", 15, 1);
  settings.keepaliveInterval = Seconds(reader, "keepalive_interval", 0);
  settings.finishedFilesWarning = Seconds(reader, "finished_files_warning", 0);
}

}  // namespace pbx
