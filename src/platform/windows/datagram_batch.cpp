// Windows has no call that takes several datagrams at once: one recvfrom each,
// on the socket made non-blocking when it was bound.
#include "platform/datagram_batch.hpp"

#include <winsock2.h>

#include <asio/error.hpp>

namespace pbx::platform {

bool CountSystemDrops(asio::ip::udp::socket::native_handle_type) noexcept {
  // Windows does not tell how many datagrams it dropped on a socket.
  return false;
}

std::size_t ReceiveDatagrams(asio::ip::udp::socket::native_handle_type socket,
                             std::span<char> slots, std::size_t slotBytes,
                             std::span<ReceivedDatagram> taken, std::error_code& ec) noexcept {
  ec.clear();
  std::size_t count = 0;
  for (; count < taken.size(); ++count) {
    sockaddr_in sender{};
    int senderBytes = sizeof(sender);
    const int got =
        ::recvfrom(socket, slots.data() + count * slotBytes, static_cast<int>(slotBytes), 0,
                   reinterpret_cast<sockaddr*>(&sender), &senderBytes);
    if (got == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK)
        ec.assign(error, asio::error::get_system_category());
      return count;
    }
    ReceivedDatagram& datagram = taken[count];
    datagram.size = static_cast<std::size_t>(got);
    datagram.senderAddress = ntohl(sender.sin_addr.s_addr);
    datagram.senderPort = ntohs(sender.sin_port);
  }
  return count;
}

}  // namespace pbx::platform
