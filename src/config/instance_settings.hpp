#pragma once

#include <string>

namespace pbx {

namespace platform {
class IniReader;
}

/// The keys of the section "TCP Server Service" that say where an instance
/// keeps its files beyond the status file (HealthSettings), as written: blanks
/// and returns around them dropped, empty when the key is absent or empty,
/// which keeps its default.
struct InstanceSettings {
  /// `data_folder`: the folder of the site files.
  std::string dataFolder;
  /// `state_file`: the forwarder's cursor file.
  std::string stateFile;
};

/// Reads `data_folder` and `state_file`. Never fails on their text (any path
/// is taken); throws only the reader's own failures.
InstanceSettings ReadInstanceSettings(platform::IniReader& reader);

}  // namespace pbx
