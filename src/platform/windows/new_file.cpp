#include "platform/new_file.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/windows/handles.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {

void WriteNewFile(const std::string& path, std::string_view text) {
  // CREATE_NEW refuses any name that exists, a reparse point included.
  const HANDLE handle = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw windows::LastOsFailure("Can't create", path);
  windows::UniqueHandle file(handle);
  while (!text.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), text.data(), part, &written, nullptr))
      throw windows::LastOsFailure("Can't write", path);
    text.remove_prefix(written);
  }
  if (!::CloseHandle(file.release()))
    throw windows::LastOsFailure("Can't close", path);
}

}  // namespace pbx::platform
