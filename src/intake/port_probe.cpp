#include "intake/port_probe.hpp"

#include <exception>

#include <asio/io_context.hpp>

#include "intake/listener.hpp"
#include "intake/socket_events.hpp"
#include "intake/udp_socket.hpp"

namespace pbx {
namespace {

// The loop never runs, so no event comes.
class NoEvents final : public SocketEvents {
 public:
  void ConnectionRequest(Listener&, asio::ip::tcp::socket&) noexcept override {}
  void ListenerError(Listener&, const std::error_code&) noexcept override {}
  void SiteReadable(SiteSocket&) noexcept override {}
  void UdpReadable(UdpSocket&) noexcept override {}
};

}  // namespace

std::string PortFailure(std::int32_t port) {
  asio::io_context io{1};
  NoEvents events;
  Listener listener(io, events);
  UdpSocket udp(io, events);
  try {
    listener.SetLocalPort(port);
    udp.SetLocalPort(port);
    listener.Listen();
    udp.Bind();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return {};
}

}  // namespace pbx
