#pragma once

#include <system_error>

#include <asio/ip/tcp.hpp>

namespace pbx {

class Listener;
class SiteSocket;
class UdpSocket;

/// Where the sockets' events go, one at a time on the loop's thread. A
/// completion that belongs to a closed or reused element never gets here. The
/// handlers catch their own failures: nothing may escape into the loop.
class SocketEvents {
 public:
  /// The listener accepted a connection: `request`, whose peer the listener's
  /// `RemoteHostIP` and `RemotePort` give. Whatever the handler leaves open in
  /// `request` is closed by the caller.
  virtual void ConnectionRequest(Listener& listener, asio::ip::tcp::socket& request) noexcept = 0;
  /// Waiting for the next request failed with `failure`; the listener waits for
  /// no further request until the handler resumes it or it listens again.
  virtual void ListenerError(Listener& listener, const std::error_code& failure) noexcept = 0;
  /// The connection of `element` has data, the peer's close or an error pending;
  /// it is watched no longer until the handler watches it again.
  virtual void SiteReadable(SiteSocket& element) noexcept = 0;
  /// `udpSocket` has a datagram or an error pending; it is watched no longer until
  /// the handler watches it again.
  virtual void UdpReadable(UdpSocket& socket) noexcept = 0;

 protected:
  ~SocketEvents() = default;
};

}  // namespace pbx
