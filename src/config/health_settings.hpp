#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/setting_table.hpp"

namespace pbx {

namespace platform {
class IniReader;
}

/// The keys of the section "TCP Server Service" that watch the sites' health.
/// Each is optional; a settings file without them keeps the service as it was,
/// but for the status file, which is written by default.
struct HealthSettings {
  /// `silence_interval`: seconds without data after which a site is reported
  /// silent; 0 (the default) turns the warning off.
  std::int32_t silenceInterval = 0;
  /// `status_file`: where the status file goes. None (the key is absent): the
  /// default name beside the program; empty: no status file. A relative path is
  /// taken from the program's folder.
  std::optional<std::string> statusFile;
  /// `status_interval`: seconds between two writes of the status file, 1 or more.
  std::int32_t statusInterval = DefaultNumber(SettingOf(kSettingsSection, "status_interval"));
  /// `keepalive_interval`: seconds of quiet on a site connection before the
  /// system probes it; 0 (the default) leaves keep-alive off.
  std::int32_t keepaliveInterval = 0;
  /// `finished_files_warning`: a warning, at most once a day, while the data
  /// folder holds more finished files than this; 0 (the default) turns it off.
  std::int32_t finishedFilesWarning = 0;
};

/// Reads the health keys of "TCP Server Service" into `settings`, after the
/// five classic keys. A key that is absent or empty keeps its default (an empty
/// `status_file` turns the file off). Throws RunTimeError 512 "Invalid value
/// for <key>: <text>" for a value that is no whole number of seconds (a
/// `status_interval` of 0 included), and the reader's own failures.
void ReadHealthSettings(platform::IniReader& reader, HealthSettings& settings);

}  // namespace pbx
