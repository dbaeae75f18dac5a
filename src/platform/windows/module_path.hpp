#pragma once

#include <string>

namespace pbx::platform::windows {

/// The full path of this program's .exe file. Throws RunTimeError when the
/// system cannot tell.
std::wstring ModulePath();

}  // namespace pbx::platform::windows
