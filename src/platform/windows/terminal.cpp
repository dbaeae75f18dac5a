// Standard output for the switches that print and end. The program is of the
// GUI subsystem, so Windows gives it no console: started from a prompt it
// borrows the prompt's console; started with its output redirected it writes
// to what it was given.
#include "platform/terminal.hpp"

#include <windows.h>

#include <string>

#include "platform/windows/handles.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

std::string WithWindowsLineEnds(std::string_view text) {
  std::string converted;
  converted.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n')
      converted += '\r';
    converted += c;
  }
  return converted;
}

template <typename Unit, typename Write>
bool WriteWhole(const Unit* data, std::size_t size, Write write) {
  while (size > 0) {
    const DWORD part = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!write(data, part, &written) || written == 0)
      return false;
    data += written;
    size -= written;
  }
  return true;
}

class WindowsTerminal final : public Terminal {
 public:
  bool Print(std::string_view text) noexcept override {
    try {
      const std::string lines = WithWindowsLineEnds(text);
      HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
      windows::UniqueHandle console;
      if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        // ERROR_ACCESS_DENIED: the process has a console already.
        if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED)
          return false;
        HANDLE opened =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (opened == INVALID_HANDLE_VALUE)
          return false;
        console.reset(opened);
        out = opened;
      }
      DWORD mode = 0;
      if (GetConsoleMode(out, &mode)) {
        // A console shows UTF-16 whatever its code page.
        const std::wstring wide = windows::Widen(lines);
        return WriteWhole(wide.data(), wide.size(),
                          [out](const wchar_t* data, DWORD size, DWORD* written) {
                            return WriteConsoleW(out, data, size, written, nullptr) != 0;
                          });
      }
      return WriteWhole(lines.data(), lines.size(),
                        [out](const char* data, DWORD size, DWORD* written) {
                          return WriteFile(out, data, size, written, nullptr) != 0;
                        });
    } catch (...) {
      return false;
    }
  }
};

}  // namespace

std::unique_ptr<Terminal> MakeTerminal() {
  return std::make_unique<WindowsTerminal>();
}

}  // namespace pbx::platform
