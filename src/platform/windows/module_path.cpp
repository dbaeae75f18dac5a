#include "platform/windows/module_path.hpp"

#include <windows.h>

#include "platform/windows/system_error.hpp"

namespace pbx::platform::windows {

std::wstring ModulePath() {
  // The call cuts a path longer than the buffer without failing: grow it.
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      throw LastOsFailure("GetModuleFileNameW", "of this program");
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 4);
  }
  throw OsFailure("GetModuleFileNameW", "of this program", ERROR_INSUFFICIENT_BUFFER);
}

std::wstring ServiceProgramPath() {
  std::wstring path = ModulePath();
  constexpr std::wstring_view kTwin = L".com";
  if (path.size() > kTwin.size() &&
      CompareStringOrdinal(path.c_str() + path.size() - kTwin.size(),
                           static_cast<int>(kTwin.size()), kTwin.data(),
                           static_cast<int>(kTwin.size()), TRUE) == CSTR_EQUAL) {
    path.replace(path.size() - kTwin.size(), kTwin.size(), L".exe");
  }
  return path;
}

}  // namespace pbx::platform::windows
