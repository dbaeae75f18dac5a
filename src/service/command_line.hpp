#pragma once

#include <optional>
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
  kCheckConfig,
};

/// Chooses the switch from the raw command line: spaces (and only spaces) are
/// trimmed from both ends and the rest lower-cased, then compared exactly.
/// Throws RunTimeError 512 "Invalid command-line argument" for anything else
/// that is not empty as given (a line of spaces alone is invalid).
Switch SelectSwitch(std::string_view rawCommandLine);

/// The switch SelectSwitch chooses, or nothing where it throws.
std::optional<Switch> FindSwitch(std::string_view rawCommandLine);

}  // namespace pbx
