#include "platform/windows/service_registration.hpp"

#include <windows.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/event_log.hpp"
#include "platform/windows/file_access.hpp"
#include "platform/windows/firewall_rule.hpp"
#include "platform/windows/handles.hpp"
#include "platform/windows/module_path.hpp"
#include "platform/windows/names.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform::windows {
namespace {

// What the service manager shows beside the service's name.
constexpr wchar_t kServiceDescription[] =
    L"Collects the call records that telephone exchanges send over TCP or UDP into files per "
    L"site, in the data folder beside the program.";

// The id of the entries the switches write.
constexpr std::int32_t kSwitchEntryId = EventIdOf(EventKind::kSwitchOutcome);

// A restart 5 s after each of the first three failures in a day, then none:
// with the failure-actions flag a stop with a failure status counts too, so a
// port held at boot is tried again, while a start that fails on its settings
// is tried three times and then left stopped until it is started by hand.
constexpr DWORD kRestartDelayMs = 5000;
constexpr DWORD kFailureCountReset = 24 * 60 * 60;

// The entry says why, where an administrator looks; the box says it in plain
// words (FailureAdvice).
void Report(EventType type, std::string_view outcome, const std::string& reason,
            DWORD code) noexcept {
  // Failing to write the entry must not change the switch's result, and an exception leaving a
  // noexcept function would end the program.
  try {
    std::string text = std::string(outcome) + "\r\n" + reason;
    if (code == ERROR_ACCESS_DENIED)
      text += "\r\nRun it from an elevated prompt.";
    MakeEventLog()->WriteLogEntry(type, kSwitchEntryId, text);
  } catch (...) {
  }
}

// What the person at the box should read for the system's `code`: the common
// cases in plain words with what to do, any other as the call and its text.
std::string AdviceFor(const char* call, DWORD code) {
  switch (code) {
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME:
      return "The service is already installed. To install it again, remove it first "
             "(pbxcollector --remove).";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "The service is not installed.";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "The service is being removed already. Close the Services console and Event "
             "Viewer, then try again.";
    case ERROR_ACCESS_DENIED:
      return "Administrators only: run it from an elevated prompt (Run as administrator).";
    default:
      return std::string(call) + ": " + SystemText(code);
  }
}

// The reason of the last failure, for the box (one switch per process).
std::string& LastAdvice() {
  static std::string advice;
  return advice;
}

bool Fail(std::string_view outcome, const char* call, DWORD code) noexcept {
  try {
    LastAdvice() = AdviceFor(call, code);
    Report(EventType::kError, outcome, std::string(call) + ": " + SystemText(code), code);
  } catch (...) {
  }
  return false;
}

constexpr std::string_view kInstallFailed = "Service failed to install.";
constexpr std::string_view kRemoveFailed = "Service failed to remove.";

// For calls that leave their code in GetLastError: use it straight after the failed call, before
// another call can overwrite the code.
bool FailLast(std::string_view outcome, const char* call) noexcept {
  return Fail(outcome, call, GetLastError());
}

bool Configure(SC_HANDLE service) noexcept {
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kServiceDescription)};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description))
    return FailLast(kInstallFailed, "ChangeServiceConfig2W (description)");
  SC_ACTION restart[4] = {{SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = kFailureCountReset;
  actions.cActions = 4;
  actions.lpsaActions = restart;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
    return FailLast(kInstallFailed, "ChangeServiceConfig2W (recovery)");
  // The recovery also for a process that ends with a failure status of its
  // own (a port held at boot), not only for a crash; and a start once the
  // network and the other automatic services are up. Older systems and Wine
  // may not keep either: the service runs without.
  SERVICE_FAILURE_ACTIONS_FLAG onFailureStatus{TRUE};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onFailureStatus);
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
  return true;
}

// Registry calls return their error code instead of setting the last error, so the failures here
// go through Fail, not FailLast.
bool AddEventSource(const std::wstring& exe) noexcept {
  HKEY created = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS)
    return Fail(kInstallFailed, "RegCreateKeyExW", static_cast<DWORD>(status));
  const UniqueKey key(created);
  // The size is in bytes and counts the closing null: a path of 20 characters gives (20 + 1) * 2 =
  // 42.
  status = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(exe.c_str()),
                          static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS)
    return Fail(kInstallFailed, "RegSetValueExW", static_cast<DWORD>(status));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (status != ERROR_SUCCESS)
    return Fail(kInstallFailed, "RegSetValueExW", static_cast<DWORD>(status));
  return true;
}

// The secrets file beside the program, when there is one, is made readable by
// the service (SYSTEM) and administrators alone. The service runs without
// that, so a refusal is a warning, not a failed install.
void RestrictSecretsFile(const std::wstring& exe) noexcept {
  try {
    // For C:\pbx\a.exe the last separator is at index 6, so the first 7 characters, C:\pbx\, stay.
    // Without a separator npos + 1 wraps to 0 and the bare file name is left.
    const std::wstring path = exe.substr(0, exe.find_last_of(L"\\/") + 1) + kSecretsFileName;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
      return;
    if (const std::string refused = RestrictToSystemAndAdministrators(path); !refused.empty()) {
      Report(EventType::kWarning, "Service installed; its secrets file keeps its access rights.",
             refused + "\r\nLet only SYSTEM and Administrators read " + windows::Narrow(path) +
                 " (its Security properties, or icacls).",
             0);
    }
  } catch (...) {
  }
}

UniqueServiceHandle OpenManager(DWORD access) noexcept {
  return UniqueServiceHandle(OpenSCManagerW(nullptr, nullptr, access));
}

}  // namespace

bool RegisterWithServiceManager() noexcept {
  std::wstring exe;
  std::wstring command;
  LastAdvice().clear();
  try {
    exe = ServiceProgramPath();
    command = L"\"" + exe + L"\"";
  } catch (const std::exception& failure) {
    LastAdvice() = failure.what();
    Report(EventType::kError, kInstallFailed, failure.what(), 0);
    return false;
  }
  const UniqueServiceHandle manager = OpenManager(SC_MANAGER_CREATE_SERVICE);
  if (!manager)
    return FailLast(kInstallFailed, "OpenSCManagerW");
  const UniqueServiceHandle service(
      CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service)
    return FailLast(kInstallFailed, "CreateServiceW");
  if (!Configure(service.get()) || !AddEventSource(exe)) {
    DeleteService(service.get());
    return false;
  }
  RestrictSecretsFile(exe);
  // The service works without the rule for senders the firewall lets through
  // anyway, and another firewall may stand in for Windows': a warning, not a
  // failed install.
  if (const std::string refused = AddFirewallRule(exe); !refused.empty()) {
    Report(EventType::kWarning, "Service installed without its firewall rule.",
           refused + "\r\nAllow inbound connections for " + windows::Narrow(exe) + " by hand.", 0);
  }
  return true;
}

bool UnregisterFromServiceManager() noexcept {
  LastAdvice().clear();
  const UniqueServiceHandle manager = OpenManager(SC_MANAGER_CONNECT);
  if (!manager)
    return FailLast(kRemoveFailed, "OpenSCManagerW");
  const UniqueServiceHandle service(OpenServiceW(manager.get(), kServiceName, DELETE));
  if (!service)
    return FailLast(kRemoveFailed, "OpenServiceW");
  if (!DeleteService(service.get()))
    return FailLast(kRemoveFailed, "DeleteService");
  const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    Report(EventType::kWarning, "Service removed; its event source stays.",
           "RegDeleteKeyW: " + SystemText(static_cast<DWORD>(status)), status);
  }
  try {
    if (const std::string refused = DeleteFirewallRule(ServiceProgramPath()); !refused.empty()) {
      Report(EventType::kWarning, "Service removed; its firewall rule may stay.",
             refused + "\r\nDelete the inbound rule \"Morvanti TCP Server Service\" by hand.", 0);
    }
  } catch (...) {
  }
  return true;
}

std::string FailureAdvice() {
  return LastAdvice();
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
  // Start and stop pending count as not running; the dispatcher reports running only after the
  // service's start has succeeded.
  return status.dwCurrentState == SERVICE_RUNNING;
}

}  // namespace pbx::platform::windows
