/*
 * Plays the sites' side of an exchange over loopback, with blocking sockets. The source address is
 * bound explicitly so that the server sees each client as coming from its own 127.0.0.N.
 */
#include "loopback_client.hpp"

#include <poll.h>

#include <array>

#include <asio/connect.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

namespace pbx::testing {

using asio::ip::make_address_v4;
using asio::ip::tcp;
using asio::ip::udp;

SiteClient::SiteClient(std::string_view source, std::uint16_t port) : socket_(io_) {
  socket_.open(tcp::v4());
  // Must come before connect, which would otherwise choose the source address itself; port 0 takes
  // any free port.
  socket_.bind(tcp::endpoint(make_address_v4(std::string(source)), 0));
  socket_.connect(tcp::endpoint(make_address_v4("127.0.0.1"), port));
}

void SiteClient::Send(std::string_view data) {
  asio::write(socket_, asio::buffer(data));
}

bool SiteClient::SeesClose(int limitMs) {
  pollfd pfd{socket_.native_handle(), POLLIN, 0};
  if (::poll(&pfd, 1, limitMs) <= 0)
    return false;
  // One read decides: data that arrives instead of a close gives false, even if the close follows
  // right behind it.
  std::array<char, 256> buffer;
  std::error_code ec;
  socket_.read_some(asio::buffer(buffer), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void SiteClient::Close() {
  std::error_code ignored;
  socket_.close(ignored);
}

void SendDatagram(std::string_view source, std::uint16_t port, std::string_view data) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(make_address_v4(std::string(source)), 0));
  socket.send_to(asio::buffer(data), udp::endpoint(make_address_v4("127.0.0.1"), port));
}

bool Listening(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code ec;
  socket.connect(tcp::endpoint(make_address_v4("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace pbx::testing
