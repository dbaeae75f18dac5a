#include "intake/listener.hpp"

#include <asio/ip/address_v4.hpp>

#include "config/local_port.hpp"
#include "core/error_text.hpp"
#include "core/run_time_error.hpp"
#include "intake/socket_events.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/socket_options.hpp"

namespace pbx {
namespace {

// Descriptors kept free for the files of the connections accepted, and the
// service's own; and how often their number is looked at again meanwhile.
constexpr std::uint64_t kDescriptorReserve = 16;
constexpr auto kDescriptorPause = std::chrono::milliseconds(100);

}  // namespace

Listener::Listener(asio::io_context& io, SocketEvents& events)
    : events_(events), acceptor_(io), pause_(io) {}

void Listener::SetLocalPort(std::int32_t port) {
  ValidLocalPort(port);
  localPort_ = port;
}

void Listener::Listen() {
  const std::uint16_t port = ValidLocalPort(localPort_);
  if (acceptor_.is_open()) {
    throw RunTimeError(RunTimeError::kInvalidProperty,
                       "The listener is listening already on port " + std::to_string(port));
  }
  const asio::ip::tcp::endpoint local(asio::ip::address_v4::any(), port);
  std::error_code ec;
  acceptor_.open(local.protocol(), ec);
  if (!ec) {
    try {
      platform::PrepareListener(acceptor_);
    } catch (const std::system_error& e) {
      ec = e.code();
    }
  }
  if (!ec)
    acceptor_.bind(local, ec);
  // A deep queue, so that every exchange reconnecting at once after a forced
  // disconnect is queued rather than refused.
  if (!ec)
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor_.close(ignored);
    throw OsError("Listen on port", std::to_string(port), ec.value(), ErrorText(ec));
  }
  generation_.Next();
  AcceptNext();
}

void Listener::TakeQueued(std::size_t limit) noexcept {
  if (!acceptor_.is_open())
    return;
  // The accept under way stays pending; the close that follows drops it.
  try {
    std::error_code ec;
    acceptor_.non_blocking(true, ec);
    for (std::size_t taken = 0; !ec && taken < limit; ++taken) {
      asio::ip::tcp::socket request(acceptor_.get_executor());
      asio::ip::tcp::endpoint peer;
      acceptor_.accept(request, peer, ec);
      if (ec)
        return;
      remoteHostIP_ = peer.address().to_string();
      remotePort_ = peer.port();
      events_.ConnectionRequest(*this, request);
    }
  } catch (const std::exception&) {
    // Out of memory for a text: the rest stays queued and is reset by the close.
  }
}

std::error_code Listener::Close() noexcept {
  generation_.Next();
  try {
    pause_.cancel();
  } catch (const std::system_error&) {
    // The stale stamp keeps a late pause from resuming anything.
  }
  std::error_code ec;
  if (acceptor_.is_open())
    acceptor_.close(ec);
  return ec;
}

std::uint16_t Listener::BoundPort() const {
  if (!acceptor_.is_open())
    return 0;
  std::error_code ec;
  const auto local = acceptor_.local_endpoint(ec);
  return ec ? 0 : local.port();
}

void Listener::ResumeAccepting(std::chrono::milliseconds pause) noexcept {
  if (!acceptor_.is_open())
    return;
  if (pause.count() <= 0) {
    AcceptNext();
    return;
  }
  pause_.expires_after(pause);
  pause_.async_wait([this, stamp = generation_.Take()](const std::error_code& ec) {
    if (ec || !stamp.Current())
      return;
    AcceptNext();
  });
}

void Listener::AcceptNext() {
  // A connection accepted now could get no file for its data: it waits in the
  // listen queue instead until descriptors are given back.
  if (platform::DescriptorsRunningOut(kDescriptorReserve))
    return ResumeAccepting(kDescriptorPause);
  acceptor_.async_accept(peer_, [this, stamp = generation_.Take()](const std::error_code& ec,
                                                                   asio::ip::tcp::socket request) {
    if (!stamp.Current())
      return;
    if (ec) {
      // A failed accept names no peer; the last request's would mislead.
      remoteHostIP_.clear();
      remotePort_ = 0;
      events_.ListenerError(*this, ec);
      return;
    }
    remoteHostIP_ = peer_.address().to_string();
    remotePort_ = peer_.port();
    events_.ConnectionRequest(*this, request);
    if (stamp.Current())
      AcceptNext();
  });
}

}  // namespace pbx
