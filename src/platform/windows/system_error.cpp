/*
 * Turns Windows error codes into readable text and into RunTimeError values, which are returned
 * for the caller to throw.
 */
#include "platform/windows/system_error.hpp"

#include <memory>

#include "platform/windows/wide_text.hpp"

namespace pbx::platform::windows {
namespace {

struct LocalFreer {
  void operator()(wchar_t* text) const noexcept { LocalFree(text); }
};

}  // namespace

std::string SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, so LocalFree must release it. Inserts such as %1 stay as they
  // are, since no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreer> owned(buffer);
  if (length == 0 || buffer == nullptr)
    return "Error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return Narrow(text);
}

RunTimeError OsFailure(std::string_view operation, std::string_view target, DWORD code) {
  return OsError(operation, target, static_cast<int>(code), SystemText(code));
}

// Call it straight after the failed call, before another one changes the thread's last error.
RunTimeError LastOsFailure(std::string_view operation, std::string_view target) {
  return OsFailure(operation, target, GetLastError());
}

}  // namespace pbx::platform::windows
