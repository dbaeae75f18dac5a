#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pbx::platform::posix {

/// The service's unit name under systemd.
inline constexpr std::string_view kUnitName = "MorvantiTCPServerService.service";

/// `path` written as one word of a unit file: '%' doubled (specifiers are
/// expanded everywhere), the whole in double quotes when it holds a space.
/// Nothing when systemd would refuse the path: empty, relative, not UTF-8, or
/// holding a control character, a quote or a backslash (systemd rejects those
/// in a program name; refusing them here keeps an install from reporting
/// success for a unit that can never start).
std::optional<std::string> UnitWord(std::string_view path);

/// The unit that runs `program` (an absolute path) as a notify service with no
/// argument, restarted after a failure but not after one of the settings (exit
/// status 78, which would only recur until the file is mended), allowed to write only its own
/// folder (where the data folder lies). Nothing when `program` or its folder cannot be written in a
/// unit (UnitWord).
/// (The Debian package ships a hardened unit of its own,
/// packaging/systemd/pbxcollector.service, that runs the program with --config.)
std::optional<std::string> UnitFileText(std::string_view program);

}  // namespace pbx::platform::posix
