#pragma once

#include <string>

namespace pbx::platform::windows {

/// Creates the service (own process, started automatically once the system is
/// up (delayed), the quoted path of pbxcollector.exe even when run from its
/// console twin, LocalSystem, its description, restarted 5 s after each of
/// the first three crashes or failure statuses in a day) and
/// registers its event source with this program as message file. All or
/// nothing: when the description, the recovery or the event source cannot be
/// set, the new service is deleted again. Then restricts the secrets file
/// beside the program, when there is one, to SYSTEM and Administrators
/// (RestrictToSystemAndAdministrators), and adds the inbound firewall rule for
/// this program; a refusal of either leaves a warning entry, not a failure.
/// False on any failure, whose reason goes to the event log as an error entry
/// (with "Run it from an elevated prompt." for access denied); never throws.
bool RegisterWithServiceManager() noexcept;

/// Deletes the service, its event source and its firewall rule. True when the
/// service was deleted; a failure's reason goes to the event log as for the
/// install. Never throws.
bool UnregisterFromServiceManager() noexcept;

/// True while the service manager reports the service running; false when it
/// is in any other state, is not installed, or cannot be asked. Never throws.
bool ServiceRunning() noexcept;

/// Why the last RegisterWithServiceManager or UnregisterFromServiceManager of
/// this process failed, for the person at the box: "The service is already
/// installed. ...", or the call and the system's text. Empty after a success.
std::string FailureAdvice();

}  // namespace pbx::platform::windows
