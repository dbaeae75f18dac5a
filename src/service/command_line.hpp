#pragma once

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
};

/// Whether the command line asks for the status report ("--status", trimmed of
/// spaces and lower-cased like the switches). It is asked before anything else,
/// since it reads a running instance's status. Never throws.
bool IsStatusQuery(std::string_view rawCommandLine);

/// Chooses the switch from the raw command line: spaces (and only spaces) are
/// trimmed from both ends and the rest lower-cased, then compared exactly.
/// Throws RunTimeError 512 "Invalid command-line argument" for anything else
/// that is not empty as given (a line of spaces alone is invalid).
Switch SelectSwitch(std::string_view rawCommandLine);

}  // namespace pbx
