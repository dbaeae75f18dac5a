/*
 * Opens one TCP connection per site and streams numbered records over them all. Connect fills
 * connections_ in site order, so index i belongs to site firstSite + i; Send relies on that when
 * it deals the connections out to its worker threads. Each worker runs its own epoll loop over its
 * share and tops up a site's buffer whenever the socket has room. The senders hold bare
 * descriptors that connections_ owns, so Connect comes first and Close must wait until Send has
 * returned.
 */
#include "tcp_load.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "socket_util.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::peers {

using testing::kLineBytes;
using testing::SiteAddress;
using testing::WriteRecord;

namespace {

constexpr std::size_t kLinesPerSend = 640;  // 64,000 bytes per send call
constexpr std::size_t kConnectsInFlight = 64;

// The clamp keeps epoll_wait from getting a negative timeout, which would mean no limit: a
// deadline already past gives 0, and one 5 seconds off gives 1000, after which the caller looks at
// the clock again.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
}

// Records from nextSeq up to but not including lastSeq are still to be written into the buffer;
// bytes from offset up to length are written there but not yet taken by the kernel.
struct Sender {
  int fd = -1;
  int site = 0;
  std::uint64_t nextSeq = 0;
  std::uint64_t lastSeq = 0;
  std::string buffer = std::string(kLinesPerSend * kLineBytes, '\0');
  std::size_t offset = 0;
  std::size_t length = 0;

  bool Done() const { return nextSeq == lastSeq && offset == length; }

  void Refill() {
    // The last batch may be short: 1,500 records go out as 640, 640 and 220 lines.
    const auto lines = std::min<std::uint64_t>(kLinesPerSend, lastSeq - nextSeq);
    for (std::uint64_t i = 0; i < lines; ++i)
      WriteRecord(site, nextSeq + i, buffer.data() + i * kLineBytes);
    nextSeq += lines;
    offset = 0;
    length = lines * kLineBytes;
  }

  // Sends until the socket is full or this site is done; throws on failure.
  void Pump() {
    while (!Done()) {
      // A partial send leaves offset below length. Refilling before they meet would overwrite
      // bytes not yet sent.
      if (offset == length)
        Refill();
      // MSG_NOSIGNAL makes a connection closed by the peer come back as an error here instead of a
      // SIGPIPE that ends the process.
      const auto sent = ::send(fd, buffer.data() + offset, length - offset, MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
      if (sent < 0)
        ThrowErrno("send for site " + std::to_string(site));
      offset += static_cast<std::size_t>(sent);
    }
  }
};

void RunSenders(std::vector<Sender>& senders, Clock::time_point deadline) {
  OwnedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.Valid())
    ThrowErrno("epoll_create1");
  std::size_t open = 0;
  for (auto& s : senders) {
    epoll_event ev{};
    ev.events = EPOLLOUT;
    // The event points into the vector, so senders must not grow or move while the loop runs.
    ev.data.ptr = &s;
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, s.fd, &ev) != 0)
      ThrowErrno("epoll_ctl");
    ++open;
  }
  epoll_event events[64];
  while (open > 0) {
    if (Clock::now() > deadline)
      throw std::runtime_error("the TCP load did not finish sending in time");
    const int n = ::epoll_wait(epoll.Get(), events, 64, MillisecondsUntil(deadline));
    // After EINTR n is -1, so the loop below does nothing and the deadline is tested again.
    if (n < 0 && errno != EINTR)
      ThrowErrno("epoll_wait");
    for (int i = 0; i < n; ++i) {
      auto& s = *static_cast<Sender*>(events[i].data.ptr);
      s.Pump();
      // Epoll is level-triggered here: a finished socket left registered would stay writable and
      // keep waking the loop.
      if (s.Done()) {
        ::epoll_ctl(epoll.Get(), EPOLL_CTL_DEL, s.fd, nullptr);
        --open;
      }
    }
  }
}

}  // namespace

TcpLoad::TcpLoad(const TcpLoadPlan& plan) : plan_(plan) {}

std::uint64_t TcpLoad::BytesPerSite() const {
  return plan_.linesPerSite * kLineBytes;
}

void TcpLoad::Connect(Clock::time_point deadline) {
  OwnedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.Valid())
    ThrowErrno("epoll_create1");
  connections_.clear();
  connections_.reserve(static_cast<std::size_t>(plan_.sites));
  std::size_t started = 0;
  std::size_t pending = 0;
  std::size_t connected = 0;
  const auto total = static_cast<std::size_t>(plan_.sites);
  while (connected < total) {
    while (started < total && pending < kConnectsInFlight) {
      const int site = plan_.firstSite + static_cast<int>(started);
      connections_.push_back(BoundSocket(SOCK_STREAM, SiteAddress(site)));
      const int fd = connections_.back().Get();
      ++started;
      // A connect that completes at once never enters epoll and takes no place among those
      // pending.
      if (StartConnect(fd, plan_.port)) {
        ++connected;
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, fd, &ev) != 0)
        ThrowErrno("epoll_ctl");
      ++pending;
    }
    if (Clock::now() > deadline)
      throw std::runtime_error("only " + std::to_string(connected) + " of " +
                               std::to_string(total) + " TCP sites connected in time");
    epoll_event events[64];
    const int n = ::epoll_wait(epoll.Get(), events, 64, MillisecondsUntil(deadline));
    if (n < 0 && errno != EINTR)
      ThrowErrno("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // Writability marks the end of a handshake, good or bad; SO_ERROR tells which.
      if (const int error = PendingError(fd); error != 0)
        throw std::system_error(error, std::generic_category(), "connect");
      ::epoll_ctl(epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
      --pending;
      ++connected;
    }
  }
}

void TcpLoad::Send(Clock::time_point deadline) {
  // Three connections with 8 threads planned give 3 threads; no connections give one thread with
  // nothing to do.
  const auto threads = static_cast<std::size_t>(std::clamp(
      plan_.threads, 1, static_cast<int>(std::max<std::size_t>(1, connections_.size()))));
  std::vector<std::vector<Sender>> shares(threads);
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    Sender s;
    s.fd = connections_[i].Get();
    s.site = plan_.firstSite + static_cast<int>(i);
    s.lastSeq = plan_.linesPerSite;
    shares[i % threads].push_back(std::move(s));
  }
  std::vector<std::exception_ptr> failures(threads);
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        try {
          RunSenders(shares[t], deadline);
        } catch (...) {
          // An exception leaving the thread function would end the process, so it is kept for the
          // caller. Each worker writes its own slot, which needs no lock.
          failures[t] = std::current_exception();
        }
      });
  }
  // The workers joined at the end of the block above, so the slots are final. The failure of the
  // lowest-numbered share is the one thrown.
  for (const auto& f : failures)
    if (f)
      std::rethrow_exception(f);
}

void TcpLoad::Close() {
  connections_.clear();
}

}  // namespace pbx::peers
