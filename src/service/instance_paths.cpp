/*
 * Works out where an instance's files lie, starting from the path of its settings file. The folder
 * of that file is cut out first, and relative names are then joined to it, while absolute ones
 * pass unchanged. Empty settings for the data folder and the state file fall back to the defaults
 * of the setting table. The separator is a parameter, so the joining and splitting rules do not
 * depend on the platform the code runs on.
 */
#include "service/instance_paths.hpp"

#include <filesystem>
#include <system_error>

#include "config/instance_settings.hpp"
#include "config/setting_table.hpp"
#include "health/status_file.hpp"
#include "service/secrets_file.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSettingsFileName = "pbxcollector.ini";

bool IsSeparator(char c, char separator) {
  return c == separator || (separator == '\\' && c == '/');
}

bool IsAbsolute(std::string_view path, char separator) {
  if (path.empty())
    return false;
  if (IsSeparator(path.front(), separator))
    return true;
  const auto letter = static_cast<unsigned char>(path.front());
  return separator == '\\' && path.size() >= 2 && path[1] == ':' &&
         ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'));
}

// A service's working folder is the root, a shell's is anything: the path
// must not move with it once the settings name other files from its folder.
std::string Absolute(const std::string& path) {
  // A char8_t string makes the path constructor read the bytes as UTF-8, where plain char on
  // Windows would mean the active code page.
  const std::u8string text(path.begin(), path.end());
  std::error_code failed;
  const auto absolute = std::filesystem::absolute(std::filesystem::path(text), failed);
  // Without a working folder to resolve against, the path goes on as given instead of throwing.
  if (failed)
    return path;
  const std::u8string made = absolute.lexically_normal().u8string();
  return std::string(made.begin(), made.end());
}

std::string_view DefaultOf(std::string_view key) {
  return SettingOf(kSettingsSection, key).defaultText;
}

}  // namespace

std::string SettingsFilePath(const std::optional<std::string>& configured,
                             std::string_view programFolder, char separator) {
  if (configured)
    return IsAbsolute(*configured, separator) ? *configured : Absolute(*configured);
  return std::string(programFolder) + separator + std::string(kSettingsFileName);
}

std::string FolderOfFile(std::string_view file, char separator) {
  std::size_t end = file.size();
  // For "/etc/pbx/a.ini" the scan stops at end 9, just past the last separator, and the result is
  // the first 8 characters, "/etc/pbx".
  while (end > 0 && !IsSeparator(file[end - 1], separator))
    --end;
  if (end == 0)
    return ".";
  // The separator that ends the folder's name is not part of it; "/x.ini"
  // lies in the root, whose name is then empty, as the program's folder's is.
  return std::string(file.substr(0, end - 1));
}

std::string PathFrom(std::string_view folder, std::string_view path, char separator) {
  if (IsAbsolute(path, separator))
    return std::string(path);
  return std::string(folder) + separator + std::string(path);
}

InstancePaths ResolveInstancePaths(std::string settingsFile, const InstanceSettings& instance,
                                   const std::optional<std::string>& statusFile, char separator) {
  InstancePaths paths;
  // The folder is taken before the next line moves settingsFile away.
  paths.settingsFolder = FolderOfFile(settingsFile, separator);
  paths.settingsFile = std::move(settingsFile);
  paths.secretsFile = PathFrom(paths.settingsFolder, kSecretsFileName, separator);
  const std::string_view data =
      instance.dataFolder.empty() ? DefaultOf("data_folder") : instance.dataFolder;
  paths.dataFolder = PathFrom(paths.settingsFolder, data, separator);
  // PathFrom never returns an empty string, as it adds a separator to any relative path, so back()
  // is valid here. "/etc/pbx" with "data" ends as "/etc/pbx/data/".
  if (!IsSeparator(paths.dataFolder.back(), separator))
    paths.dataFolder += separator;
  paths.statusFile = StatusFilePath(statusFile, paths.settingsFolder);
  const std::string_view state =
      instance.stateFile.empty() ? DefaultOf("state_file") : instance.stateFile;
  paths.stateFile = PathFrom(paths.settingsFolder, state, separator);
  return paths;
}

InstancePaths DefaultInstancePaths(std::string settingsFile, char separator) {
  return ResolveInstancePaths(std::move(settingsFile), InstanceSettings{}, std::nullopt, separator);
}

}  // namespace pbx
