#include "platform/serial_port.hpp"

namespace pbx::platform {

// CreateFile opens a COM port with no sharing: a second open fails with
// ERROR_ACCESS_DENIED while this handle lives.
std::error_code TakeExclusively(asio::serial_port&) noexcept {
  return {};
}

std::size_t ReadWaiting(asio::serial_port&, std::span<char>, std::error_code& ec) noexcept {
  ec.clear();
  return 0;
}

}  // namespace pbx::platform
