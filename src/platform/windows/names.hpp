#pragma once

namespace pbx::platform::windows {

/// The service's name with the service manager, and its event source.
inline constexpr wchar_t kServiceName[] = L"MorvantiTCPServerService";
/// The product's name where a person reads it: the service manager's display
/// name, the interactive window's caption, the message boxes' title.
inline constexpr wchar_t kDisplayName[] = L"pbxcollector";
/// The inbound firewall rule of the --install switch, by the name earlier
/// versions gave it, so that a remove still finds the rule they added.
inline constexpr wchar_t kFirewallRuleName[] = L"Morvanti TCP Server Service";
/// The registry key of the event source, under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MorvantiTCPServerService";

}  // namespace pbx::platform::windows
