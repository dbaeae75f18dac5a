/*
 * Sends call records to the collector from sockets that live in a test host's network namespace.
 * TcpExchange cuts a continuous record stream into paced writes on a worker thread: records gather
 * in pending_, and the bytes the stack takes move on to sent_. Only the atomics and the failure
 * text are shared with a running worker, so Stop or a successful Wait must come before Sent is
 * read. UdpExchange sends one record per datagram on a fixed schedule and counts the refusals.
 */
#include "exchange.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/call_records.hpp"
#include "test_network.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

sockaddr_in Endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  return endpoint;
}

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A socket of `type` made inside host `host`'s namespace and bound to its address.
int HostSocket(const TestNetwork& network, int host, int type) {
  int fd = -1;
  // A socket stays in the namespace it was created in, so it keeps using that host's network after
  // RunOnHost returns.
  network.RunOnHost(host, [&] {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
      ThrowErrno("socket");
    const sockaddr_in source = Endpoint(network.Address(host), 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      // close may overwrite errno, and ThrowErrno reads it.
      const int error = errno;
      ::close(fd);
      errno = error;
      ThrowErrno("bind " + network.Address(host));
    }
  });
  return fd;
}

}  // namespace

TcpExchange::TcpExchange(const TestNetwork& network, int host, int site,
                         const std::string& collector, std::uint16_t port, ExchangePace pace,
                         std::int64_t firstSequence)
    : site_(site),
      pace_(pace),
      fd_(HostSocket(network, host, SOCK_STREAM)),
      nextSequence_(firstSequence) {
  // On Linux the send time-out also bounds connect.
  const timeval connectTimeout{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &connectTimeout, sizeof connectTimeout);
  const sockaddr_in target = Endpoint(collector, port);
  // A constructor that throws gets no destructor call, so the socket is closed here by hand.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    const int error = errno;
    ::close(fd_);
    errno = error;
    ThrowErrno("connect to " + collector + ":" + std::to_string(port) + " from " +
               network.Address(host));
  }
  // A short send time-out lets a held write notice Stop.
  const timeval timeout{0, 200'000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

TcpExchange::~TcpExchange() {
  Stop();
  if (fd_ >= 0)
    ::close(fd_);
}

void TcpExchange::Start(std::size_t budget) {
  // Joins any earlier worker first: assigning to a std::thread that is still joinable ends the
  // program.
  Stop();
  stop_ = false;
  // Set before the thread exists, so that a Wait right after Start does not take the burst for
  // finished.
  running_ = true;
  {
    std::lock_guard lock(failureMutex_);
    failure_.clear();
  }
  thread_ = std::thread([this, budget] { Run(budget); });
}

void TcpExchange::Run(std::size_t budget) {
  std::size_t spent = 0;
  while (!stop_ && spent < budget) {
    while (pending_.size() < pace_.writeSize)
      pending_ += CallRecord(site_, nextSequence_++);
    // Writes may cut a record in two; the rest stays in pending_ for the next write. With a
    // writeSize of 4096, a budget of 10000 goes out as 4096, 4096 and 1808.
    const std::size_t size = std::min({pace_.writeSize, pending_.size(), budget - spent});
    std::size_t written = 0;
    while (written < size && !stop_) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an error here, where SIGPIPE would
      // kill the test.
      const ssize_t n = ::send(fd_, pending_.data() + written, size - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        sentBytes_ += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        continue;  // held by the network: look at stop_ again
      } else {
        std::lock_guard lock(failureMutex_);
        failure_ = std::string("send: ") + std::strerror(errno);
        break;
      }
    }
    // Only what the stack took counts as sent. After a Stop in mid-write the remainder leads the
    // next burst, so the byte stream has no hole.
    sent_.append(pending_, 0, written);
    pending_.erase(0, written);
    spent += written;
    if (written < size && !stop_)
      break;  // failed
    if (pace_.pause.count() > 0)
      std::this_thread::sleep_for(pace_.pause);
  }
  running_ = false;
}

// False leaves the burst running; with no burst under way the answer is true at once.
bool TcpExchange::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  if (thread_.joinable())
    thread_.join();
  return true;
}

void TcpExchange::Stop() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
}

void TcpExchange::Close() {
  Stop();
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may have been reused.
    fd_ = -1;
  }
}

void TcpExchange::Reboot() {
  Stop();
  if (fd_ >= 0) {
    // Linger on with 0 seconds makes close drop unsent data and send a reset in place of a FIN.
    // The reset is not retransmitted, so on a cut link the peer never learns of it.
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
  }
}

// Gives 0 once the socket is closed, so it has to be read before Close or Reboot.
std::size_t TcpExchange::Unacknowledged() const {
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0)
    return 0;
  return static_cast<std::size_t>(queued);
}

std::uint16_t TcpExchange::LocalPort() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0)
    return 0;
  return ntohs(local.sin_port);
}

std::string TcpExchange::Failure() const {
  std::lock_guard lock(failureMutex_);
  return failure_;
}

UdpExchange::UdpExchange(const TestNetwork& network, int host, int site,
                         const std::string& collector, std::uint16_t port)
    : site_(site), fd_(HostSocket(network, host, SOCK_DGRAM)) {
  const sockaddr_in target = Endpoint(collector, port);
  // Connecting a UDP socket sends nothing; it fixes the target for the plain send calls.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    const int error = errno;
    ::close(fd_);
    errno = error;
    ThrowErrno("connect (UDP) to " + collector);
  }
}

UdpExchange::~UdpExchange() {
  Wait();
  ::close(fd_);
}

void UdpExchange::Start(std::size_t count, std::chrono::microseconds interval) {
  Wait();
  thread_ = std::thread([this, count, interval] {
    auto next = std::chrono::steady_clock::now();
    for (std::size_t seq = 0; seq < count; ++seq) {
      const std::string record = CallRecord(site_, static_cast<std::int64_t>(seq));
      // Counted before the attempt, so refused datagrams are included: 2000 tries with 5 refused
      // give Sent 2000 and Refused 5.
      ++sent_;
      if (::send(fd_, record.data(), record.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(record.size()))
        ++refused_;
      // Due times add up from the start, so a late wake-up does not shift the later ones: 2000
      // records at 2 ms take about 4 s.
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });
}

// There is no early stop: Start and the destructor also wait here for the whole burst.
void UdpExchange::Wait() {
  if (thread_.joinable())
    thread_.join();
}

}  // namespace pbx::testing
