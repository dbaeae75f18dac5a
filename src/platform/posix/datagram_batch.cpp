/*
 * Drains the datagrams waiting on a UDP socket in batches, without blocking, into equal slots of
 * the caller's buffer. For each one it records the length, the IPv4 sender in host byte order and
 * the socket's drop count. That count arrives only once CountSystemDrops has switched it on for
 * the socket; until then it reads as zero.
 */
#include "platform/datagram_batch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/error.hpp>

namespace pbx::platform {
namespace {

// One system call takes at most this many; a larger request takes several.
constexpr std::size_t kPerCall = 64;

// An interrupted call counts as nothing pending, so the caller gets what was taken so far and no
// error.
bool NothingPending(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The one control message asked for: the socket's drop count.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(std::uint32_t));

std::uint32_t DropCount(msghdr& header) {
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t drops = 0;
      // The value is copied out because the control data need not be aligned for a 32-bit read.
      std::memcpy(&drops, CMSG_DATA(message), sizeof drops);
      return drops;
    }
  }
  return 0;
}

}  // namespace

bool CountSystemDrops(asio::ip::udp::socket::native_handle_type socket) noexcept {
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

std::size_t ReceiveDatagrams(asio::ip::udp::socket::native_handle_type socket,
                             std::span<char> slots, std::size_t slotBytes,
                             std::span<ReceivedDatagram> taken, std::error_code& ec) noexcept {
  ec.clear();
  std::size_t count = 0;
  while (count < taken.size()) {
    const std::size_t ask = std::min(kPerCall, taken.size() - count);
    // These are built anew for each call because the kernel writes the actual name and control
    // lengths back into the headers.
    std::array<mmsghdr, kPerCall> headers{};
    std::array<iovec, kPerCall> vectors{};
    std::array<sockaddr_in, kPerCall> senders{};
    alignas(cmsghdr) std::array<std::array<char, kControlBytes>, kPerCall> controls{};
    for (std::size_t i = 0; i < ask; ++i) {
      // Slot and result share one index: for 100 entries the first call fills slots 0 to 63 and
      // the second asks for 36 from slot 64. So `slots` must hold at least taken.size() *
      // slotBytes bytes.
      vectors[i].iov_base = slots.data() + (count + i) * slotBytes;
      vectors[i].iov_len = slotBytes;
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &senders[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      headers[i].msg_hdr.msg_control = controls[i].data();
      headers[i].msg_hdr.msg_controllen = kControlBytes;
    }
    const int got =
        ::recvmmsg(socket, headers.data(), static_cast<unsigned>(ask), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      // An error in a later round leaves the earlier datagrams valid: `count` is returned along
      // with `ec`, and both matter to the caller.
      if (!NothingPending(errno))
        ec.assign(errno, asio::error::get_system_category());
      return count;
    }
    for (int i = 0; i < got; ++i) {
      ReceivedDatagram& datagram = taken[count + static_cast<std::size_t>(i)];
      // This is the length stored in the slot, so a datagram longer than slotBytes shows up cut to
      // that size.
      datagram.size = headers[i].msg_len;
      datagram.senderAddress = ntohl(senders[i].sin_addr.s_addr);
      datagram.senderPort = ntohs(senders[i].sin_port);
      datagram.systemDrops = DropCount(headers[i].msg_hdr);
    }
    count += static_cast<std::size_t>(got);
    // A batch that came back short means the queue ran empty, or that an error waits for the next
    // call, so asking again now is not worth a system call.
    if (static_cast<std::size_t>(got) < ask)
      return count;
  }
  return count;
}

}  // namespace pbx::platform
