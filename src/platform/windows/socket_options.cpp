// Windows lets a second socket bind a port in use unless the first asks for it
// alone; SO_EXCLUSIVEADDRUSE keeps other programs off the service's port, and a
// closed listener's port can still be bound again at once.
#include "platform/socket_options.hpp"

#include <algorithm>
#include <climits>

#include <asio/detail/socket_option.hpp>

namespace pbx::platform {

void PrepareListener(asio::ip::tcp::acceptor& acceptor) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true));
}

// Windows has no cap of the system's own on SO_RCVBUF.
std::size_t AskReceiveBuffer(asio::ip::udp::socket& socket, std::size_t bytes) noexcept {
  const int wanted = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
  std::error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(wanted), ec);
  asio::socket_base::receive_buffer_size granted;
  socket.get_option(granted, ec);
  return ec || granted.value() < 0 ? 0 : static_cast<std::size_t>(granted.value());
}

}  // namespace pbx::platform
