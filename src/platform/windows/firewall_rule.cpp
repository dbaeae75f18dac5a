#include "platform/windows/firewall_rule.hpp"

#include <windows.h>

#include <exception>

#include "platform/windows/handles.hpp"
#include "platform/windows/names.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform::windows {
namespace {

// netsh ends in well under a second; a firewall service that hangs must not
// hold the install for ever.
constexpr DWORD kNetshLimitMs = 30000;

std::wstring SystemFolderPath(const wchar_t* program) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // On a short buffer the call returns the size it needs, so MAX_PATH or more means no path was
  // written.
  if (length == 0 || length >= MAX_PATH)
    throw LastOsFailure("GetSystemDirectoryW", "");
  return std::wstring(folder, length) + L"\\" + program;
}

std::string RunNetsh(const std::vector<std::wstring>& arguments) noexcept {
  try {
    const std::wstring netsh = SystemFolderPath(L"netsh.exe");
    // CreateProcessW may write to its command line, so it gets this string's own buffer. The first
    // word is the program's name, which netsh does not take as an argument.
    std::wstring line = QuotedArgument(netsh);
    for (const auto& argument : arguments)
      line += L" " + QuotedArgument(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No window of its own: the switch is one program to the person who ran it.
    if (!CreateProcessW(netsh.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
      return "netsh: " + SystemText(GetLastError());
    }
    const UniqueHandle processHandle(process.hProcess);
    const UniqueHandle threadHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, kNetshLimitMs) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 1);
      return "netsh did not end within 30 seconds";
    }
    DWORD status = 1;
    if (!GetExitCodeProcess(process.hProcess, &status))
      return "netsh: " + SystemText(GetLastError());
    if (status != 0)
      return "netsh ended with status " + std::to_string(status);
    return {};
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "netsh could not be run";
  }
}

std::wstring RuleName() {
  return std::wstring(L"name=") + kFirewallRuleName;
}

}  // namespace

std::wstring QuotedArgument(std::wstring_view word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring_view::npos)
    return std::wstring(word);
  std::wstring quoted = L"\"";
  // Backslashes are held back until the next character tells whether to double them: `C:\My Dir\`
  // becomes `"C:\My Dir\\"`, and `a\"b` becomes `"a\\\"b"`.
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing quote are doubled too.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::string AddFirewallRule(const std::wstring& exe) noexcept {
  try {
    // RunNetsh catches its own failures; the catch here is for building the words, which allocates
    // before the call.
    return RunNetsh({L"advfirewall", L"firewall", L"add", L"rule", RuleName(), L"dir=in",
                     L"action=allow", L"program=" + exe, L"enable=yes", L"profile=any"});
  } catch (...) {
    return "netsh could not be run";
  }
}

std::string DeleteFirewallRule(const std::wstring& exe) noexcept {
  try {
    // Name, direction and program must all match, so a rule of the same name for another exe
    // stays.
    return RunNetsh({L"advfirewall", L"firewall", L"delete", L"rule", RuleName(), L"dir=in",
                     L"program=" + exe});
  } catch (...) {
    return "netsh could not be run";
  }
}

}  // namespace pbx::platform::windows
