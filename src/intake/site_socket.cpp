#include "intake/site_socket.hpp"

#include <algorithm>

#include <asio/error.hpp>

#include "core/error_text.hpp"
#include "core/numbers.hpp"
#include "core/run_time_error.hpp"
#include "intake/socket_events.hpp"

namespace pbx {

SiteSocket::SiteSocket(asio::io_context& io, std::int16_t index, SocketEvents& events)
    : events_(events), socket_(io), index_(index) {}

void SiteSocket::Accept(asio::ip::tcp::socket&& request, std::string_view remoteHostIP,
                        std::int32_t remotePort) {
  if (socket_.is_open()) {
    throw RunTimeError(RunTimeError::kInvalidProperty,
                       "Socket element " + std::to_string(index_) + " is connected already");
  }
  generation_.Next();
  watched_ = false;
  socket_ = std::move(request);
  remoteHostIP_ = remoteHostIP;
  remotePort_ = remotePort;
  // Reads take what is pending and never wait: the loop must not stall on one
  // exchange.
  std::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) {
    throw OsError("Accept on socket element", std::to_string(index_), ec.value(), ErrorText(ec));
  }
  WatchReadable();
}

std::error_code SiteSocket::Close() noexcept {
  generation_.Next();
  watched_ = false;
  std::error_code ec;
  if (socket_.is_open())
    socket_.close(ec);
  return ec;
}

void SiteSocket::ShutdownSend() noexcept {
  std::error_code ignored;
  if (socket_.is_open())
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void SiteSocket::WatchReadable() noexcept {
  if (!socket_.is_open() || watched_)
    return;
  socket_.async_wait(asio::socket_base::wait_read,
                     [this, stamp = generation_.Take()](const std::error_code&) {
                       // A failed wait shows itself again in the read that follows.
                       if (!stamp.Current())
                         return;
                       watched_ = false;
                       events_.SiteReadable(*this);
                     });
  watched_ = true;
}

std::int32_t SiteSocket::TagSite() {
  if (!tagSite_)
    tagSite_ = StrictToInt32(tag_);
  return *tagSite_;
}

std::size_t SiteSocket::ReadAvailable(std::span<char> buffer, std::error_code& ec) noexcept {
  if (!socket_.non_blocking()) {
    // A blocking read would wait for the peer: take only what is there.
    const std::size_t pending = socket_.available(ec);
    if (ec)
      return 0;
    if (pending == 0) {
      ec = asio::error::would_block;
      return 0;
    }
    // With 300 bytes pending and room for 4096 the read asks for 300; with 9000 pending it asks
    // for 4096.
    buffer = buffer.first(std::min(pending, buffer.size()));
  }
  return socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
}

std::size_t SiteSocket::ReceiveBufferSize() const noexcept {
  asio::socket_base::receive_buffer_size size;
  std::error_code ec;
  socket_.get_option(size, ec);
  // A negative value would turn into a huge size in the cast, so it counts as unknown, like a
  // failed query.
  return ec || size.value() < 0 ? 0 : static_cast<std::size_t>(size.value());
}

}  // namespace pbx
