#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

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

/// The text --help prints: every switch, the settings file and data folder of
/// the program in `programFolder` (with `separator` between path parts) and
/// the exit statuses.
std::string UsageText(std::string_view programFolder, char separator);

/// The text --version prints: the program's name, version and the commit it
/// was built from ("unknown" when the build did not know).
std::string VersionText();

}  // namespace pbx
