/*
 * Checks a signed port number before narrowing it, so that 65536 is refused rather than wrapped
 * round to 0.
 */
#include "config/local_port.hpp"

#include <string>

#include "core/run_time_error.hpp"

namespace pbx {

std::uint16_t ValidLocalPort(std::int32_t port) {
  if (port < 0 || port > 65535) {
    throw RunTimeError(
        RunTimeError::kInvalidProperty,
        "Invalid port number: " + std::to_string(port) + " (a port lies within 0 to 65535)");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace pbx
