// Standard output for the switches that print and end. The console twin
// pbxcollector.com has the console of its prompt, and cmd waits for it; the GUI
// pbxcollector.exe has none: started from a prompt it borrows the prompt's
// console, started with its output redirected it writes to what it was given,
// and started from Explorer or a shortcut it shows the text in a message box.
#include "platform/terminal.hpp"

#include <windows.h>

#include "platform/windows/console_output.hpp"
#include "platform/windows/handles.hpp"

namespace pbx::platform {
namespace {

class WindowsTerminal final : public Terminal {
 public:
  bool Print(std::string_view text) noexcept override {
    if (HANDLE out = windows::StandardHandle(STD_OUTPUT_HANDLE))
      return windows::WriteText(out, text);
    // ERROR_ACCESS_DENIED: the process has a console already.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED)
      return windows::ShowBox(text, MB_ICONINFORMATION);
    HANDLE opened =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
      return windows::ShowBox(text, MB_ICONINFORMATION);
    const windows::UniqueHandle console(opened);
    return windows::WriteText(console.get(), text);
  }
};

}  // namespace

std::unique_ptr<Terminal> MakeTerminal() {
  return std::make_unique<WindowsTerminal>();
}

}  // namespace pbx::platform
