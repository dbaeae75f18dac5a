#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace pbx::platform::windows {

/// Owns one Windows handle and gives it back with `Close` when destroyed;
/// closing never reports. Store only valid handles (no INVALID_HANDLE_VALUE).
template <typename Handle, auto Close>
struct HandleCloser {
  void operator()(Handle handle) const noexcept { Close(handle); }
};
template <typename Handle, auto Close>
using UniqueOf = std::unique_ptr<std::remove_pointer_t<Handle>, HandleCloser<Handle, Close>>;

using UniqueHandle = UniqueOf<HANDLE, &CloseHandle>;
using UniqueFind = UniqueOf<HANDLE, &FindClose>;
using UniqueServiceHandle = UniqueOf<SC_HANDLE, &CloseServiceHandle>;
using UniqueKey = UniqueOf<HKEY, &RegCloseKey>;
using UniqueEventSource = UniqueOf<HANDLE, &DeregisterEventSource>;

}  // namespace pbx::platform::windows
