#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/run_time_error.hpp"

namespace pbx::platform::windows {

/// The system's own text for an error code, without the line end FormatMessageW
/// appends; "Error <code>" when the system has none.
std::string SystemText(DWORD code);

/// A RunTimeError "<operation> <target>: <system text>" for `code`, which is
/// also its number.
RunTimeError OsFailure(std::string_view operation, std::string_view target, DWORD code);

/// The same for the calling thread's last error (GetLastError).
RunTimeError LastOsFailure(std::string_view operation, std::string_view target);

}  // namespace pbx::platform::windows
