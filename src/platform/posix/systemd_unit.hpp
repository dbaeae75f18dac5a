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

/// Who writes the unit, and so which account the service runs under.
enum class UnitOrigin {
  /// The --install switch: the account systemd gives a unit without one (root).
  kInstallSwitch,
  /// The Debian package: its own system user and group, files the group may
  /// read (umask 0027), and the one privilege a port below 1024 needs.
  kPackage,
};

/// The account the package creates and its unit runs under.
inline constexpr std::string_view kPackageAccount = "pbxcollector";

/// The unit that runs `program` (an absolute path) as a notify service with no
/// argument, restarted after a failure but not after one of the settings (exit
/// status 78, which would only recur until the file is mended), allowed to write only its own
/// folder (where the data folder lies). Nothing when `program` or its folder cannot be written in a
/// unit (UnitWord).
std::optional<std::string> UnitFileText(std::string_view program,
                                        UnitOrigin origin = UnitOrigin::kInstallSwitch);

}  // namespace pbx::platform::posix
