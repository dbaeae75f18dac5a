#pragma once

#include <cstddef>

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

}  // namespace pbx::platform
