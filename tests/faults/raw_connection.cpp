/*
 * Gives tests the client's and the exchange's end of a socket, on plain POSIX calls. Clients, TCP
 * or UDP, start in BoundSocket, which binds them to their own loopback address and limits how long
 * a write may block; ListenOn and AcceptWithin play the side that gets dialled. A RawConnection
 * owns one descriptor, with -1 for none, and its destructor, moves and Reset rely on Close to give
 * it up exactly once. Setup failures throw, while trouble on a running connection comes back as a
 * short count, an error number or a PeerState.
 */
#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace pbx::testing {
namespace {

// The limit holds for each send call, not for a whole Send, which can last longer while the
// collector keeps taking bytes. On Linux it bounds a blocking connect too.
constexpr int kSendLimitSeconds = 15;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in Address(std::string_view text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton wants a terminated string, hence the copy, and leaves errno alone on malformed text,
  // hence the explicit EINVAL. Host names are refused.
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "address " + std::string(text));
  return address;
}

// A socket of `type` bound to `source`, any port.
int BoundSocket(int type, std::string_view source) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    ThrowErrno("socket");
  const sockaddr_in local = Address(source, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind " + std::string(source));
  }
  // A collector that stops reading must not hang the test in a write.
  const timeval limit{kSendLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

void SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

}  // namespace

RawConnection::RawConnection(std::string_view source, std::uint16_t port)
    : fd_(BoundSocket(SOCK_STREAM, source)) {
  const sockaddr_in remote = Address("127.0.0.1", port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here by hand.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect from " + std::string(source));
  }
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten; the self-assignment test keeps
    // this from closing the very connection being moved.
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RawConnection::~RawConnection() {
  Close();
}

std::size_t RawConnection::Send(std::string_view data) {
  std::size_t sent = 0;
  sendError_ = 0;
  while (fd_ >= 0 && sent < data.size()) {
    // The system may take only part: of 10 bytes with 4 taken, the next round offers 6 from offset
    // 4. When the send limit expires with nothing taken, the call fails with EAGAIN and the loop
    // ends short.
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      sendError_ = n < 0 ? errno : EPIPE;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Counts unsent bytes as well as those sent but not acknowledged. A closed connection or a failed
// query also gives 0, so 0 alone does not prove delivery.
std::size_t RawConnection::Unacknowledged() const {
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0)
    return 0;
  return static_cast<std::size_t>(queued);
}

void RawConnection::NoDelay() {
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void RawConnection::Reset() {
  if (fd_ < 0)
    return;
  // Linger on with zero seconds makes close drop unsent data and send a reset, so it must be set
  // before Close.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

void RawConnection::Close() {
  if (fd_ >= 0)
    ::close(std::exchange(fd_, -1));
}

PeerState RawConnection::Peer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // An overdue deadline becomes a timeout of 0, so a limit of 0 ms still looks once at the
    // present state.
    pollfd watch{fd_, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0)
      return PeerState::kOpen;
    char ignored[4096];
    const ssize_t n = ::recv(fd_, ignored, sizeof ignored, MSG_DONTWAIT);
    // Zero bytes mark the orderly end. Data is dropped and the wait goes on, because an end or a
    // reset may follow it.
    if (n == 0)
      return PeerState::kClosed;
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return PeerState::kReset;
  }
  return PeerState::kClosed;
}

int ListenOn(std::string_view address, std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Address(address, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, 4) != 0) {
    if (listener >= 0)
      ::close(listener);
    throw std::runtime_error("the exchange cannot listen on " + std::string(address));
  }
  // The bind asked for port 0, so the number the system picked has to be read back.
  socklen_t size = sizeof local;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size);
  port = ntohs(local.sin_port);
  return listener;
}

int AcceptWithin(int listener, const std::atomic<bool>& stop) {
  // 300 rounds of 100 ms make the 30 s, and `stop` is noticed within about one round. The caller
  // owns the descriptor returned.
  for (int waited = 0; !stop && waited < 300; ++waited) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 1)
      return ::accept(listener, nullptr, nullptr);
  }
  return -1;
}

std::vector<RawConnection> ConnectAll(const std::vector<std::string>& sources, std::uint16_t port,
                                      std::chrono::milliseconds limit, std::vector<int>& errors) {
  std::vector<RawConnection> connections;
  std::vector<pollfd> pending;
  // ETIMEDOUT doubles as the mark of a pending handshake: the loop below watches just those
  // entries, and whatever still bears it at the deadline is already reported correctly.
  errors.assign(sources.size(), ETIMEDOUT);
  const sockaddr_in remote = Address("127.0.0.1", port);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    connections.push_back(RawConnection(BoundSocket(SOCK_STREAM, sources[i])));
    const int fd = connections.back().fd_;
    SetBlocking(fd, false);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
      errors[i] = 0;
    } else if (errno != EINPROGRESS) {
      errors[i] = errno;
    }
    // Added even when the connect has ended, so that index i means the same source in `pending`,
    // `errors` and `connections`.
    pending.push_back({fd, POLLOUT, 0});
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::size_t> waiting;
    std::vector<pollfd> watch;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (errors[i] == ETIMEDOUT) {
        // Maps a place in `watch` back to its source: with source 0 of three done, `waiting` is
        // {1, 2} and watch[0] belongs to source 1.
        waiting.push_back(i);
        watch.push_back(pending[i]);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Leaving at 0 also keeps a negative timeout, which would wait without end, away from poll.
    if (watch.empty() || left.count() <= 0)
      break;
    if (::poll(watch.data(), watch.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
      ThrowErrno("poll");
    for (std::size_t k = 0; k < watch.size(); ++k) {
      if (watch[k].revents == 0)
        continue;
      // Writability only says that the handshake is over; SO_ERROR tells how, with 0 for a
      // connection made.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(watch[k].fd, SOL_SOCKET, SO_ERROR, &error, &size);
      errors[waiting[k]] = error;
    }
  }
  // Send counts on blocking writes: on a non-blocking socket a full buffer would end it at once
  // with EAGAIN.
  for (auto& connection : connections)
    SetBlocking(connection.fd_, true);
  return connections;
}

DatagramSocket::DatagramSocket(std::string_view source) : fd_(BoundSocket(SOCK_DGRAM, source)) {}

DatagramSocket::~DatagramSocket() {
  ::close(fd_);
}

bool DatagramSocket::Send(std::uint16_t port, std::string_view data) {
  const sockaddr_in remote = Address("127.0.0.1", port);
  // A datagram goes out whole or not at all, so there is no loop for the rest. True means the
  // system took it, not that the collector received it.
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&remote),
                  sizeof remote) == static_cast<ssize_t>(data.size());
}

void IgnoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace pbx::testing
