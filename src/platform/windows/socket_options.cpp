// Windows lets a second socket bind a port in use unless the first asks for it
// alone; SO_EXCLUSIVEADDRUSE keeps other programs off the service's port, and a
// closed listener's port can still be bound again at once.
#include "platform/socket_options.hpp"

#include <asio/detail/socket_option.hpp>

namespace pbx::platform {

void PrepareListener(asio::ip::tcp::acceptor& acceptor) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true));
}

}  // namespace pbx::platform
