// Output for a person at the program: the console or the handles it was
// given, and message boxes when it has neither.
#include "platform/windows/console_output.hpp"

#include <string>

#include "platform/windows/names.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform::windows {
namespace {

// Expects bare '\n' ends: "a\nb\n" grows from 4 bytes to 6. A '\r' already there is kept and gets
// a second one after it.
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

// Repeats `write` until all units are taken, going on after a partial write from where it stopped.
// Sizes count units, not bytes: 150000 units go as 65536, 65536 and 18928 when each call takes its
// whole part. A call that succeeds but takes nothing counts as failure, or the loop would never
// end. Empty data succeeds without a call.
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

}  // namespace

bool IsConsoleProgram() noexcept {
  // The subsystem is fixed in the image's own header, which stays mapped.
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  if (base == nullptr)
    return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // The module handle is the address where the image is mapped, and e_lfanew is the offset from
  // there to the NT headers.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

HANDLE StandardHandle(DWORD which) noexcept {
  HANDLE handle = GetStdHandle(which);
  // GetStdHandle returns null for no handle and INVALID_HANDLE_VALUE for an error; folding both
  // into nullptr leaves callers one test.
  if (handle == INVALID_HANDLE_VALUE)
    return nullptr;
  return handle;
}

bool WriteText(HANDLE out, std::string_view text) noexcept {
  try {
    const std::string lines = WithWindowsLineEnds(text);
    DWORD mode = 0;
    // This call succeeds only on a console, which is all it is asked for; the mode itself is not
    // used.
    if (GetConsoleMode(out, &mode)) {
      const std::wstring wide = Widen(lines);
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

bool ShowBox(std::string_view text, UINT style) noexcept {
  try {
    const std::wstring wide = Widen(WithWindowsLineEnds(text));
    return MessageBoxW(nullptr, wide.c_str(), kDisplayName, MB_OK | style) != 0;
  } catch (...) {
    return false;
  }
}

void TellPerson(std::string_view reason, std::string_view advice) noexcept {
  try {
    std::string text = std::string(reason);
    if (!advice.empty())
      text += "\n" + std::string(advice);
    // The box is only for a process without a standard error handle.
    if (HANDLE error = StandardHandle(STD_ERROR_HANDLE)) {
      WriteText(error, "pbxcollector: " + text + "\n");
      return;
    }
    ShowBox(text, MB_ICONEXCLAMATION);
  } catch (...) {
  }
}

}  // namespace pbx::platform::windows
