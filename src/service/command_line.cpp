#include "service/command_line.hpp"

#include <array>
#include <string>

#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "service/version.hpp"

namespace pbx {
namespace {

constexpr std::array<SwitchEntry, 10> kSwitches{{
    {"--interactive", Switch::kInteractive,
     "run by hand in a small window that shows the last error"},
    {"--debug", Switch::kDebug, "run by hand in the foreground, without a window"},
    {"--install", Switch::kInstall, "register the service and show the outcome"},
    {"--remove", Switch::kRemove, "remove the registration (not while the service runs)"},
    {"--silentinstall", Switch::kSilentInstall, "as --install, showing nothing"},
    {"--silentremove", Switch::kSilentRemove, "as --remove, showing nothing"},
    {"--help", Switch::kHelp, "print this text (also -h and /?)"},
    {"--version", Switch::kVersion, "print the version and the commit it was built from"},
    {"--check-config", Switch::kCheckConfig,
     "check the settings file as a start would read it, changing nothing"},
    {"--status", Switch::kStatus, "print the sites' health from the status file"},
}};

// The short spellings of --help that a person tries first: -h, and /? on Windows.
constexpr std::array<std::string_view, 2> kHelpAliases{"-h", "/?"};

}  // namespace

std::span<const SwitchEntry> Switches() {
  return kSwitches;
}

std::vector<std::string> CommandWords(std::string_view rawCommandLine) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (const char c : rawCommandLine) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord)
        words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    word += c;
    inWord = true;
  }
  if (inWord)
    words.push_back(std::move(word));
  return words;
}

CommandLine SplitCommandLine(std::string_view rawCommandLine, std::span<const std::string> words) {
  CommandLine line;
  std::vector<std::string_view> rest;
  const std::string optionPrefix = std::string(kConfigOption) + "=";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string name = LowerAscii(TrimSpaces(words[i]));
    std::optional<std::string> path;
    if (name == kConfigOption) {
      if (i + 1 < words.size())
        path = words[++i];
      else
        path = std::string();
    } else if (name.starts_with(optionPrefix)) {
      const std::string_view word = TrimSpaces(words[i]);
      path = std::string(word.substr(optionPrefix.size()));
    } else {
      rest.push_back(words[i]);
      continue;
    }
    if (line.settingsFile && line.failure.empty())
      line.failure = std::string(kConfigOption) + " is given more than once";
    if (path->empty() && line.failure.empty())
      line.failure = std::string(kConfigOption) + " needs the path of a settings file";
    line.settingsFile = std::move(*path);
  }
  if (!line.settingsFile) {
    line.switchText = std::string(rawCommandLine);
    return line;
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i > 0)
      line.switchText += ' ';
    line.switchText += rest[i];
  }
  return line;
}

std::optional<Switch> FindSwitch(std::string_view rawCommandLine) {
  if (rawCommandLine.empty())
    return Switch::kService;
  const std::string normalised = LowerAscii(TrimSpaces(rawCommandLine));
  for (const auto& entry : kSwitches) {
    if (normalised == entry.text)
      return entry.which;
  }
  for (const std::string_view alias : kHelpAliases) {
    if (normalised == alias)
      return Switch::kHelp;
  }
  return std::nullopt;
}

Switch SelectSwitch(std::string_view rawCommandLine) {
  if (const auto which = FindSwitch(rawCommandLine))
    return *which;
  throw SystemError("Invalid command-line argument");
}

bool OnlyPrints(Switch which) {
  // --check-config and --status print as well, but they read files, so they do not count here.
  return which == Switch::kHelp || which == Switch::kVersion;
}

std::string UsageText(std::string_view programFolder, char separator) {
  const std::string folder = std::string(programFolder) + separator;
  std::string text =
      "Usage: pbxcollector [SWITCH]\n"
      "\n"
      "Collects the call records that telephone exchanges send over TCP or UDP\n"
      "into files of their own per site.\n"
      "\n"
      "Without a switch the program runs as the service, started by the service\n"
      "manager. At most one switch; case and surrounding spaces do not matter:\n";
  constexpr std::size_t kColumn = 20;
  for (const auto& entry : kSwitches) {
    std::string line = "  " + std::string(entry.text);
    line.resize(kColumn, ' ');
    text += line + std::string(entry.purpose) + "\n";
  }
  text +=
      "\n"
      "  --config FILE     read the settings from FILE (before or after the switch);\n"
      "                    data_folder, status_file and state_file in it say where\n"
      "                    the instance keeps its files, relative paths from FILE's\n"
      "                    folder\n"
      "\n"
      "Without --config:\n"
      "Settings file: " +
      folder + "pbxcollector.ini\n" + "Data folder:   " + folder + "data" + separator +
      "\n"
      "Events go to the system's log: the Application event log on Windows; on\n"
      "Linux the journal when systemd runs the service, else standard error.\n"
      "\n"
      "Exit status:\n"
      "  0   ended normally\n"
      "  1   a failure: the start, the install or remove, an invalid argument,\n"
      "      a second instance in the same folder\n"
      "  78  the settings are missing or invalid (the service manager does not\n"
      "      restart the service until they are mended)\n"
      "--status ends with 0 when every site is healthy, 1 when a site is silent\n"
      "and 3 when there is no fresh status (the service is not running or is\n"
      "stuck).\n";
  return text;
}

std::string VersionText() {
  return "pbxcollector " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) +
         "." + std::to_string(kVersionRevision) + " (commit " + std::string(kBuildCommit) + ")\n";
}

}  // namespace pbx
