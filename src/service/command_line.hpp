#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pbx {

/// What the command line asks the process to do.
enum class Switch {
  kService,  // no argument at all
  kInteractive,
  kDebug,
  kInstall,
  kRemove,
  kSilentInstall,
  kSilentRemove,
  kHelp,
  kVersion,
  kCheckConfig,
  kStatus,
};

/// One switch as it is typed, and the line the usage text gives it.
struct SwitchEntry {
  std::string_view text;
  Switch which;
  std::string_view purpose;
};

/// Every switch, in the order they are compared and listed.
std::span<const SwitchEntry> Switches();

/// The option that names the settings file, before or after the switch:
/// `--config PATH` or `--config=PATH`.
inline constexpr std::string_view kConfigOption = "--config";

/// The command line with `--config PATH` taken out of it.
struct CommandLine {
  /// What is left for FindSwitch: the raw line itself, byte for byte, when it
  /// holds no --config; else the other words joined by single spaces.
  std::string switchText;
  /// The PATH of --config; none without the option.
  std::optional<std::string> settingsFile;
  /// Why the option cannot be used (given twice, or without a path); empty
  /// when it can.
  std::string failure;
};

/// The words of a raw command line as Windows splits one: blanks (spaces and
/// tabs) between words, double quotes around a part that holds blanks (the
/// quotes themselves dropped). Backslashes stay as written.
std::vector<std::string> CommandWords(std::string_view rawCommandLine);

/// Takes `--config PATH` (the option's name as a switch's: case does not
/// matter) out of `words`, the program's arguments; `rawCommandLine` is what
/// is left when there is none. Never throws but for a lack of memory.
CommandLine SplitCommandLine(std::string_view rawCommandLine, std::span<const std::string> words);

/// The switch the raw command line names: spaces (and only spaces) are trimmed
/// from both ends and the rest lower-cased, then compared exactly. kService for
/// an empty line; kHelp also for "-h" and "/?"; nothing for anything else (a
/// line of spaces alone included).
std::optional<Switch> FindSwitch(std::string_view rawCommandLine);

/// As FindSwitch, but throws RunTimeError 512 "Invalid command-line argument"
/// where FindSwitch gives nothing.
Switch SelectSwitch(std::string_view rawCommandLine);

/// Whether `which` only prints a text and ends: it touches no service, file or
/// event log, and works while the service runs.
bool OnlyPrints(Switch which);

/// The text --help prints: every switch, --config, the settings file and data
/// folder of the program in `programFolder` (with `separator` between path
/// parts) and the exit statuses.
std::string UsageText(std::string_view programFolder, char separator);

/// The text --version prints: the program's name, version and the commit it
/// was built from ("unknown" when the build did not know).
std::string VersionText();

}  // namespace pbx
