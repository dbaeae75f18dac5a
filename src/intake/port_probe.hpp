#pragma once

#include <cstdint>
#include <string>

namespace pbx {

/// Tries `port` as a start takes it: listens on it for TCP on every IPv4
/// address, then binds the UDP socket to it, and closes both again at once.
/// The start's own error text for the first that fails ("Listen on port ..."
/// or "Bind UDP port ..."); empty when the start would take the port. Never
/// throws but std::bad_alloc.
std::string PortFailure(std::int32_t port);

}  // namespace pbx
