#pragma once

#include <string>

namespace pbx::platform::windows {

/// The full path of this program's file (pbxcollector.exe, or its console
/// twin pbxcollector.com). Throws RunTimeError when the system cannot tell.
std::wstring ModulePath();

/// The program the service runs: this program's path, with the console twin's
/// ".com" (any case) turned into the GUI program's ".exe" beside it. Throws as
/// ModulePath.
std::wstring ServiceProgramPath();

}  // namespace pbx::platform::windows
