#include "intake/socket_failures.hpp"

#include <string>

#include <asio/error.hpp>

#include "core/info_label.hpp"
#include "core/reporting.hpp"

namespace pbx {

void ReportSocketError(Reporting& reporting, InfoLabel& infoLabel, std::string_view description,
                       std::string_view remoteHost, std::int32_t remotePort,
                       std::optional<std::int32_t> site) noexcept {
  try {
    const std::string host = "Host: " + std::string(remoteHost);
    const std::string port = "Port: " + std::to_string(remotePort);
    reporting.LogEvent(kTypeWarning, EventKind::kClassicWarning, {description, host, port}, site);
  } catch (const std::exception&) {
    // Nothing is left to report a failing report to; the label still tells.
  }
  infoLabel.SetInfo(description);
}

std::optional<std::chrono::milliseconds> AcceptRetryPause(const std::error_code& failure) {
  using std::chrono::milliseconds;
  // Running out of descriptors or memory passes once connections close; until
  // then every accept would fail at once, so wait rather than spin.
  if (failure == asio::error::no_descriptors || failure == asio::error::no_buffer_space ||
      failure == asio::error::no_memory || failure == std::errc::too_many_files_open_in_system) {
    return milliseconds(1000);
  }
  // Failures that concern the one request being accepted.
  if (failure == asio::error::connection_aborted || failure == asio::error::connection_reset ||
      failure == asio::error::timed_out || failure == asio::error::host_unreachable ||
      failure == asio::error::network_unreachable || failure == asio::error::network_down ||
      failure == asio::error::would_block || failure == asio::error::try_again ||
      failure == asio::error::interrupted || failure == std::errc::protocol_error ||
      failure == std::errc::operation_not_permitted) {
    return milliseconds(0);
  }
  return std::nullopt;
}

}  // namespace pbx
