#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace pbx {

class InfoLabel;
class Reporting;

/// The warning of a socket's `Error` event (type 2, id 108) of three lines: the
/// description, "Host: " + the remote host, "Port: " + the remote port, about
/// `site` when the socket is a site's; then `infoLabel` shows the description,
/// in every run mode. Never throws: a warning the log refuses is lost, the
/// label is still set.
void ReportSocketError(Reporting& reporting, InfoLabel& infoLabel, std::string_view description,
                       std::string_view remoteHost, std::int32_t remotePort,
                       std::optional<std::int32_t> site = std::nullopt) noexcept;

/// What the listener does after an accept failed with `failure`: take requests
/// again after the returned pause (none for a failure that concerns one
/// request, such as a peer that reset; one second when the process or the
/// system is out of descriptors or memory), or nothing, for a failure of the
/// listening socket itself, which is then closed.
std::optional<std::chrono::milliseconds> AcceptRetryPause(const std::error_code& failure);

}  // namespace pbx
