#include "platform/private_file.hpp"

#include <windows.h>

#include <fstream>
#include <iterator>

#include "core/run_time_error.hpp"

namespace pbx::platform {

// The file's protection is its own access list, which --install sets to
// SYSTEM and Administrators alone; the text is taken as it is.
std::optional<std::string> ReadPrivateFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (text.size() > 64 * 1024)
    throw SystemError("Secrets file " + path + " is larger than 64 KiB");
  return text;
}

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!::GetComputerNameA(name, &size))
    throw SystemError("Can't read the host name");
  return std::string(name, size);
}

}  // namespace pbx::platform
