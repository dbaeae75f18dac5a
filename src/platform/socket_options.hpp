#pragma once

#include <asio/ip/tcp.hpp>

namespace pbx::platform {

/// Prepares an open, not yet bound listener so that it can bind its port again
/// at once after it was closed (address reuse on POSIX, exclusive use on
/// Windows, so that no other program can take the port meanwhile).
/// Throws asio::system_error.
void PrepareListener(asio::ip::tcp::acceptor& acceptor);

}  // namespace pbx::platform
