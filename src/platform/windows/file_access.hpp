#pragma once

#include <string>

namespace pbx::platform::windows {

/// The file beside the program that holds the secrets the settings name.
inline constexpr wchar_t kSecretsFileName[] = L"pbxcollector.secrets";

/// Gives the file at `path` an access list of its own, inheriting nothing from
/// its folder, that lets SYSTEM (which the service runs as) and the
/// Administrators group in, and nobody else. Returns the reason on failure (a
/// missing file included), an empty text on success; never throws.
std::string RestrictToSystemAndAdministrators(const std::wstring& path) noexcept;

}  // namespace pbx::platform::windows
