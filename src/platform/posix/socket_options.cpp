#include "platform/socket_options.hpp"

namespace pbx::platform {

void PrepareListener(asio::ip::tcp::acceptor& acceptor) {
  // Without it the port stays refused while closed connections linger in
  // TIME_WAIT, and the listener could not listen again at once after a forced
  // disconnect. Two listeners still cannot share a port.
  acceptor.set_option(asio::socket_base::reuse_address(true));
}

}  // namespace pbx::platform
