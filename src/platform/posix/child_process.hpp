#pragma once

#include <chrono>
#include <span>
#include <string>

namespace pbx::platform::posix {

/// Runs `program` (an absolute path, no search, no shell) with `arguments` and
/// this process's environment, standard input from /dev/null, and waits for it
/// at most `bound`. Returns its exit status (0 to 255), or -1 when it could not
/// be started, was ended by a signal, or outlived the bound (it is then killed
/// and reaped). Never throws.
int RunAndWait(const std::string& program, std::span<const std::string> arguments,
               std::chrono::milliseconds bound) noexcept;

}  // namespace pbx::platform::posix
