#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pbx {

struct InstanceSettings;

/// Where one instance of the service keeps its files. Without --config and
/// without the keys that move them, every one lies beside the program, as it
/// always has; with them, a relative path is taken from the settings file's
/// folder, so that one program serves several instances.
struct InstancePaths {
  /// The settings file: --config's path, or pbxcollector.ini beside the program.
  std::string settingsFile;
  /// Its folder, without a trailing separator.
  std::string settingsFolder;
  /// pbxcollector.secrets beside the settings file.
  std::string secretsFile;
  /// `data_folder` (default "data"), with its trailing separator.
  std::string dataFolder;
  /// `status_file` (default pbxcollector.prom); none when it is empty.
  std::optional<std::string> statusFile;
  /// `state_file` (default pbxcollector.cursors): the forwarder's cursors.
  std::string stateFile;
};

/// The settings file the process reads: `configured` (the --config path, made
/// absolute from the working folder), or pbxcollector.ini in `programFolder`.
/// Never throws but for a lack of memory.
std::string SettingsFilePath(const std::optional<std::string>& configured,
                             std::string_view programFolder, char separator);

/// The folder of `file`, without a trailing separator ("." for a bare name).
std::string FolderOfFile(std::string_view file, char separator);

/// `path` taken from `folder` when it is relative; an absolute one as it is.
/// On Windows ('\\') a path with a drive letter or a leading separator of
/// either kind is absolute.
std::string PathFrom(std::string_view folder, std::string_view path, char separator);

/// Every path of the instance whose settings file is `settingsFile`, from the
/// keys it holds: `instance` (data_folder, state_file) and `statusFile` as
/// HealthSettings keeps it (none: the key is absent). Never throws but for a
/// lack of memory.
InstancePaths ResolveInstancePaths(std::string settingsFile, const InstanceSettings& instance,
                                   const std::optional<std::string>& statusFile, char separator);

/// The paths before the settings are read: the defaults beside `settingsFile`.
InstancePaths DefaultInstancePaths(std::string settingsFile, char separator);

}  // namespace pbx
