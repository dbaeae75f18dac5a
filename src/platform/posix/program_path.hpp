#pragma once

#include <string>

namespace pbx::platform::posix {

/// The absolute path of this process's program file, links resolved
/// (from /proc/self/exe). Throws RunTimeError when the system cannot tell, for
/// instance when the program file has been deleted since the start.
std::string ProgramPath();

/// The folder part of the absolute `path`, without a trailing '/': "/opt/pbx"
/// for "/opt/pbx/pbxcollector", "" for a file directly under "/".
std::string FolderOf(const std::string& path);

}  // namespace pbx::platform::posix
