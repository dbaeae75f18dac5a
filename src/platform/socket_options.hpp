#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace pbx::platform {

/// Prepares an open, not yet bound listener so that it can bind its port again
/// at once after it was closed (address reuse on POSIX, exclusive use on
/// Windows, so that no other program can take the port meanwhile).
/// Throws asio::system_error.
void PrepareListener(asio::ip::tcp::acceptor& acceptor);

/// Asks for a receive buffer of `bytes` on the open socket `socket`, beyond
/// the system's ordinary cap where the process may (on Linux the cap is
/// net.core.rmem_max, which root or CAP_NET_ADMIN may pass); otherwise the
/// ordinary request, which the system may cut to its cap. Returns the size
/// granted (on Linux half what the system reports, which counts its
/// bookkeeping twice over), 0 when it cannot tell. Never throws.
std::size_t AskReceiveBuffer(asio::ip::udp::socket& socket, std::size_t bytes) noexcept;

/// Seconds between two keep-alive probes once a connection has been quiet
/// for its interval.
inline constexpr std::int32_t kKeepAliveProbeSeconds = 10;

/// Turns on keep-alive probes on an open connection: the first after
/// `idleSeconds` (1 or more) without traffic, then one every
/// kKeepAliveProbeSeconds. A peer that answers none of them (Linux gives up
/// after 3, Windows after 10) makes the next read fail, as a reset does.
/// Returns the system's error, the connection unchanged as far as it got.
/// Never throws.
std::error_code EnableKeepAlive(asio::ip::tcp::socket& socket, std::int32_t idleSeconds) noexcept;

}  // namespace pbx::platform
