#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/free_port.hpp"

namespace pbx::testing {

/// A TCP client bound to `source` (127.0.0.N), playing one site's exchange.
class SiteClient {
 public:
  /// Connects to 127.0.0.1:`port`. Throws asio::system_error.
  SiteClient(std::string_view source, std::uint16_t port);
  /// Writes all of `data`. Throws asio::system_error.
  void Send(std::string_view data);
  /// Waits up to `limitMs` for the server to close the connection.
  bool SeesClose(int limitMs);
  void Close();

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

/// Sends one datagram from `source` (127.0.0.N) to 127.0.0.1:`port`.
void SendDatagram(std::string_view source, std::uint16_t port, std::string_view data);

/// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool Listening(std::uint16_t port);

}  // namespace pbx::testing
