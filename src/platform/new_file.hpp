#pragma once

#include <string>
#include <string_view>

namespace pbx::platform {

/// Creates the file `path` (UTF-8), which must not exist yet, writes all of
/// `text` to it and closes it. Whatever has the name already, a link or a FIFO
/// included, is refused, never opened or followed. Nothing is flushed to disk.
/// On POSIX the new file's mode is 0666 less the umask; on Windows it takes
/// its folder's access list. Throws RunTimeError "Can't create <path>: ...",
/// "Can't write <path>: ..." or "Can't close <path>: ..." with the system's
/// reason and its code as the number; a file that was created then stays,
/// holding what was written of it.
void WriteNewFile(const std::string& path, std::string_view text);

}  // namespace pbx::platform
