#pragma once

#include <cstdint>
#include <string_view>

namespace pbx {

/// What the settings and the site table need of the socket objects: the local
/// port of the listener and of the UDP socket, and the site sockets.
class SocketControl {
 public:
  virtual ~SocketControl() = default;

  /// Sets `LocalPort` of the listener, element 0 of `sockets`. Throws
  /// RunTimeError for a port outside 0 to 65535.
  virtual void SetListenerPort(std::int32_t port) = 0;
  /// Sets `LocalPort` of `udpSocket`. Throws RunTimeError for a port outside 0 to
  /// 65535.
  virtual void SetUdpPort(std::int32_t port) = 0;

  /// Creates element `index` of `sockets`, a closed TCP site socket. Throws
  /// RunTimeError for 0 (the listener), a negative index, one above 999, or an
  /// element that exists already.
  virtual void CreateElement(std::int16_t index) = 0;
  /// Sets the `Tag` of element `index`. Throws RunTimeError when no such element
  /// exists.
  virtual void SetTag(std::int16_t index, std::string_view tag) = 0;
};

}  // namespace pbx
