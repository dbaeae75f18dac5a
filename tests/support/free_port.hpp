#pragma once

#include <cstdint>

namespace pbx::testing {

/// A port free for both TCP and UDP on every address at the time of the call,
/// outside the range the system hands out to client sockets. Throws
/// std::runtime_error when 200 probes found none.
std::uint16_t FreePort();

/// Whether some socket holds UDP `port` (the collector's, once it has bound).
bool UdpBound(std::uint16_t port);

}  // namespace pbx::testing
