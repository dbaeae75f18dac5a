#pragma once

namespace pbx::platform::windows {

/// Creates the service (own process, started automatically, this program's
/// quoted path, LocalSystem) and registers its event source with this program
/// as message file. All or nothing: when the event source cannot be
/// registered, the new service is deleted again. False on any failure, whose
/// reason goes to standard error; never throws.
bool RegisterWithServiceManager() noexcept;

/// Deletes the service and its event source. True when the service was
/// deleted; never throws.
bool UnregisterFromServiceManager() noexcept;

/// True while the service manager reports the service running; false when it
/// is in any other state, is not installed, or cannot be asked. Never throws.
bool ServiceRunning() noexcept;

}  // namespace pbx::platform::windows
