// The running program as Windows sees it: its module path, the folder of its
// settings, its raw command line and a named mutex that tells whether another
// copy of it is running.
#include "platform/application.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "platform/windows/command_line_tail.hpp"
#include "platform/windows/handles.hpp"
#include "platform/windows/module_path.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

using windows::Narrow;

std::wstring ModuleFolder() {
  std::wstring path = windows::ModulePath();
  const std::size_t separator = path.find_last_of(L"\\/");
  path.resize(separator == std::wstring::npos ? 0 : separator);
  return path;
}

// Where the MSI package records its installation: the program's folder and
// the folder of its settings, data and status file under ProgramData.
constexpr wchar_t kInstallationKey[] = L"SOFTWARE\\pbxcollector";

std::wstring InstallationValue(const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kInstallationKey, name, RRF_RT_REG_SZ, nullptr, nullptr,
                   &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t)) {
    return {};
  }
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kInstallationKey, name, RRF_RT_REG_SZ, nullptr, value.data(),
                   &bytes) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  while (!value.empty() && (value.back() == L'\\' || value.back() == L'/'))
    value.pop_back();
  return value;
}

// The settings' folder: the program's own, unless the MSI installed this very
// program (its InstallFolder is this program's folder) and named a settings
// folder. A copy of the zip elsewhere on the same machine keeps its files
// beside it.
std::wstring SettingsFolder() {
  const std::wstring program = ModuleFolder();
  const std::wstring installed = InstallationValue(L"InstallFolder");
  if (installed.empty() ||
      CompareStringOrdinal(installed.c_str(), static_cast<int>(installed.size()), program.c_str(),
                           static_cast<int>(program.size()), TRUE) != CSTR_EQUAL) {
    return program;
  }
  const std::wstring settings = InstallationValue(L"SettingsFolder");
  return settings.empty() ? program : settings;
}

// The mutex name carries a hash of the program folder, since a name may not
// hold a backslash; Windows paths compare without regard to case, so the hash
// does too. FNV-1a over the upper-cased UTF-16 units.
std::wstring InstanceMutexName(std::wstring folder) {
  if (!folder.empty())
    CharUpperBuffW(folder.data(), static_cast<DWORD>(folder.size()));
  std::uint64_t hash = 14695981039346656037ull;
  for (const wchar_t unit : folder) {
    hash ^= static_cast<std::uint16_t>(unit);
    hash *= 1099511628211ull;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"Local\\MorvantiTCPServerService-" + std::wstring(hex);
}

class WindowsApplication final : public Application {
 public:
  std::string Folder() const override { return Narrow(SettingsFolder()); }

  std::string RawCommandLine() const override {
    return Narrow(windows::CommandLineTail(GetCommandLineW()));
  }

  // One copy per program folder and session (Local): a copy run by hand while
  // the service runs (session 0) is not refused here, so that "--remove" can
  // still tell that the service is running. Such a copy cannot harm the service:
  // the service's open files are not shared for renaming or deletion, and its
  // port is bound for exclusive use, so the copy's start fails.
  // A copy for another settings file (--config) is another instance; the
  // mutex then carries the hash of that file's path instead of the folder's.
  void ServeSettingsFile(const std::string& path) override { settingsFile_ = path; }

  bool AnotherInstanceRunning() override {
    if (checked_)
      return anotherRunning_;
    const std::wstring name =
        InstanceMutexName(settingsFile_ ? windows::Widen(*settingsFile_) : ModuleFolder());
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    if (mutex == nullptr && error != ERROR_ACCESS_DENIED) {
      throw windows::OsFailure("CreateMutexW", Narrow(name), error);
    }
    mutex_.reset(mutex);
    anotherRunning_ = mutex == nullptr || error == ERROR_ALREADY_EXISTS;
    checked_ = true;
    return anotherRunning_;
  }

 private:
  windows::UniqueHandle mutex_;
  std::optional<std::string> settingsFile_;
  bool checked_ = false;
  bool anotherRunning_ = false;
};

}  // namespace

std::unique_ptr<Application> MakeApplication(int, char**) {
  return std::make_unique<WindowsApplication>();
}

void PrepareProcess() noexcept {}

char PathSeparator() {
  return '\\';
}

}  // namespace pbx::platform
