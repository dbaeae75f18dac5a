#pragma once

#include <cstdint>

namespace pbx {

/// `port` as a local port number. Throws RunTimeError for a value outside 0 to
/// 65535.
std::uint16_t ValidLocalPort(std::int32_t port);

}  // namespace pbx
