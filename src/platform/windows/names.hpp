#pragma once

namespace pbx::platform::windows {

/// The service's name with the service manager, and its event source.
inline constexpr wchar_t kServiceName[] = L"MorvantiTCPServerService";
/// The name the service manager shows; also the interactive window's caption.
inline constexpr wchar_t kDisplayName[] = L"Morvanti TCP Server Service";
/// The registry key of the event source, under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MorvantiTCPServerService";
/// The title of the message boxes: the application's title.
inline constexpr wchar_t kApplicationTitle[] = L"pbxcollector";

}  // namespace pbx::platform::windows
