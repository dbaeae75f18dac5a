#include "service/instance_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/instance_settings.hpp"

namespace pbx {
namespace {

struct PathsCase {
  const char* name;
  const char* settingsFile;
  char separator;
  InstanceSettings keys;
  std::optional<std::string> statusKey;  // none: the key is absent
  const char* dataFolder;
  std::optional<std::string> statusFile;
  const char* stateFile;
  const char* secretsFile;
};

const PathsCase kPathsCases[] = {
    // Without the keys everything lies beside the settings file, as beside
    // the program without --config.
    {"Defaults",
     "/opt/pbx/pbxcollector.ini",
     '/',
     {},
     std::nullopt,
     "/opt/pbx/data/",
     "/opt/pbx/pbxcollector.prom",
     "/opt/pbx/pbxcollector.cursors",
     "/opt/pbx/pbxcollector.secrets"},
    // Relative keys from the settings file's folder, absolute ones as written.
    {"Relative",
     "/etc/pbx/a.ini",
     '/',
     {"spool", "state/a.cursors"},
     "a.prom",
     "/etc/pbx/spool/",
     "/etc/pbx/a.prom",
     "/etc/pbx/state/a.cursors",
     "/etc/pbx/pbxcollector.secrets"},
    {"UpAFolder",
     "/srv/a/etc/a.ini",
     '/',
     {"../data", ""},
     std::nullopt,
     "/srv/a/etc/../data/",
     "/srv/a/etc/pbxcollector.prom",
     "/srv/a/etc/pbxcollector.cursors",
     "/srv/a/etc/pbxcollector.secrets"},
    {"Absolute",
     "/etc/pbxcollector/pbxcollector.ini",
     '/',
     {"/var/lib/pbxcollector/data/", "/var/lib/pbxcollector/pbxcollector.cursors"},
     "/var/lib/pbxcollector/pbxcollector.prom",
     "/var/lib/pbxcollector/data/",
     "/var/lib/pbxcollector/pbxcollector.prom",
     "/var/lib/pbxcollector/pbxcollector.cursors",
     "/etc/pbxcollector/pbxcollector.secrets"},
    // An empty status_file writes none.
    {"NoStatusFile",
     "/etc/pbx/a.ini",
     '/',
     {},
     "",
     "/etc/pbx/data/",
     std::nullopt,
     "/etc/pbx/pbxcollector.cursors",
     "/etc/pbx/pbxcollector.secrets"},
    // Windows: a drive letter or a leading separator of either kind is
    // absolute. (The status file is not checked here: see below.)
    {"WindowsDefaults",
     "C:\\pbx\\pbxcollector.ini",
     '\\',
     {},
     std::nullopt,
     "C:\\pbx\\data\\",
     std::nullopt,
     "C:\\pbx\\pbxcollector.cursors",
     "C:\\pbx\\pbxcollector.secrets"},
    {"WindowsKeys",
     "D:\\site\\a.ini",
     '\\',
     {"d:\\spool", "\\\\server\\share\\a.cursors"},
     std::nullopt,
     "d:\\spool\\",
     std::nullopt,
     "\\\\server\\share\\a.cursors",
     "D:\\site\\pbxcollector.secrets"},
    {"WindowsForwardSlashes",
     "C:/pbx/a.ini",
     '\\',
     {"spool/", ""},
     std::nullopt,
     "C:/pbx\\spool/",
     std::nullopt,
     "C:/pbx\\pbxcollector.cursors",
     "C:/pbx\\pbxcollector.secrets"},
};

class InstancePathsCases : public ::testing::TestWithParam<PathsCase> {};

TEST_P(InstancePathsCases, TakeRelativeKeysFromTheSettingsFilesFolder) {
  const PathsCase& c = GetParam();
  const InstancePaths paths =
      ResolveInstancePaths(c.settingsFile, c.keys, c.statusKey, c.separator);
  EXPECT_EQ(paths.settingsFile, c.settingsFile);
  EXPECT_EQ(paths.dataFolder, c.dataFolder);
  // The status file's path is joined by this system's own path rules, which
  // know only its own separator.
  if (c.separator == '/') {
    EXPECT_EQ(paths.statusFile, c.statusFile);
  }
  EXPECT_EQ(paths.stateFile, c.stateFile);
  EXPECT_EQ(paths.secretsFile, c.secretsFile);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstancePathsCases, ::testing::ValuesIn(kPathsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstancePaths, WithoutConfigTheSettingsFileIsBesideTheProgram) {
  EXPECT_EQ(SettingsFilePath(std::nullopt, "/opt/pbx", '/'), "/opt/pbx/pbxcollector.ini");
  EXPECT_EQ(SettingsFilePath(std::nullopt, "C:\\pbx", '\\'), "C:\\pbx\\pbxcollector.ini");
  EXPECT_EQ(DefaultInstancePaths("/opt/pbx/pbxcollector.ini", '/').dataFolder, "/opt/pbx/data/");
}

// A relative --config is taken from the working folder once, so that the
// instance's files do not move with it later.
TEST(InstancePaths, ARelativeConfigIsMadeAbsoluteFromTheWorkingFolder) {
  EXPECT_EQ(SettingsFilePath(std::string("/etc/a.ini"), "/ignored", '/'), "/etc/a.ini");
  const std::string made = SettingsFilePath(std::string("etc/../a.ini"), "/ignored", '/');
  EXPECT_EQ(made, (std::filesystem::current_path() / "a.ini").string());
}

TEST(InstancePaths, FolderOfFileDropsTheNameAndItsSeparator) {
  EXPECT_EQ(FolderOfFile("/etc/pbx/a.ini", '/'), "/etc/pbx");
  EXPECT_EQ(FolderOfFile("/a.ini", '/'), "");
  EXPECT_EQ(FolderOfFile("a.ini", '/'), ".");
  EXPECT_EQ(FolderOfFile("C:\\pbx/a.ini", '\\'), "C:\\pbx");
  EXPECT_EQ(FolderOfFile("C:\\pbx\\a.ini", '/'), ".");
}

}  // namespace
}  // namespace pbx
