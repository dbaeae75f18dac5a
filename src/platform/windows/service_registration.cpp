#include "platform/windows/service_registration.hpp"

#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/windows/handles.hpp"
#include "platform/windows/module_path.hpp"
#include "platform/windows/names.hpp"
#include "platform/windows/system_error.hpp"

namespace pbx::platform::windows {
namespace {

// The switches report only success or failure; the reason goes to whoever
// watches the console.
bool Fail(const char* call, DWORD code) noexcept {
  try {
    std::fprintf(stderr, "pbxcollector: %s: %s\n", call, SystemText(code).c_str());
  } catch (...) {
    std::fprintf(stderr, "pbxcollector: %s: error %lu\n", call, static_cast<unsigned long>(code));
  }
  return false;
}

bool FailLast(const char* call) noexcept {
  return Fail(call, GetLastError());
}

bool AddEventSource(const std::wstring& exe) noexcept {
  HKEY created = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS)
    return Fail("RegCreateKeyExW", static_cast<DWORD>(status));
  const UniqueKey key(created);
  status = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(exe.c_str()),
                          static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS)
    return Fail("RegSetValueExW", static_cast<DWORD>(status));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (status != ERROR_SUCCESS)
    return Fail("RegSetValueExW", static_cast<DWORD>(status));
  return true;
}

UniqueServiceHandle OpenManager(DWORD access) noexcept {
  return UniqueServiceHandle(OpenSCManagerW(nullptr, nullptr, access));
}

}  // namespace

bool RegisterWithServiceManager() noexcept {
  std::wstring exe;
  std::wstring command;
  try {
    exe = ModulePath();
    command = L"\"" + exe + L"\"";
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pbxcollector: %s\n", failure.what());
    return false;
  }
  const UniqueServiceHandle manager = OpenManager(SC_MANAGER_CREATE_SERVICE);
  if (!manager)
    return FailLast("OpenSCManagerW");
  const UniqueServiceHandle service(
      CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service)
    return FailLast("CreateServiceW");
  if (!AddEventSource(exe)) {
    DeleteService(service.get());
    return false;
  }
  return true;
}

bool UnregisterFromServiceManager() noexcept {
  const UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT);
  if (!manager)
    return FailLast("OpenSCManagerW");
  const UniqueServiceHandle service(OpenServiceW(manager.get(), kServiceName, DELETE));
  if (!service)
    return FailLast("OpenServiceW");
  if (!DeleteService(service.get()))
    return FailLast("DeleteService");
  const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    Fail("RegDeleteKeyW", static_cast<DWORD>(status));
  }
  return true;
}

bool ServiceRunning() noexcept {
  const UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT);
  if (!manager)
    return false;
  const UniqueServiceHandle service(
      OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
  if (!service)
    return false;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status))
    return false;
  return status.dwCurrentState == SERVICE_RUNNING;
}

}  // namespace pbx::platform::windows
