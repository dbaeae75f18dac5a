/*
 * Resolves the /proc/self/exe link to the path of the running program, and cuts a path at its last
 * slash to get the folder.
 */
#include "platform/posix/program_path.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/run_time_error.hpp"

namespace pbx::platform::posix {

std::string ProgramPath() {
  constexpr const char* kSelf = "/proc/self/exe";
  // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(kSelf, nullptr),
                                                             &std::free);
  if (!resolved) {
    const int code = errno;
    throw OsError("realpath", kSelf, code, std::strerror(code));
  }
  return resolved.get();
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return {};
  return path.substr(0, slash);
}

}  // namespace pbx::platform::posix
