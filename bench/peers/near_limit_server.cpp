// The near-limit for this machine: the least a collector must do. One epoll
// thread; one file per TCP connection, named by the peer's address; no
// cleaning; each read, of up to --read-bytes, is written with one write call.
// UDP datagrams go to one file per sender address, one write per datagram.
// Runs until SIGTERM or SIGINT, or --max-seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "options.hpp"
#include "platform/posix/owned_fd.hpp"
#include "socket_util.hpp"

namespace pbx::peers {
namespace {

using platform::posix::OwnedFd;

struct Connection {
  OwnedFd socket;
  OwnedFd file;
};

OwnedFd OpenAppend(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.Valid())
    ThrowErrno("open " + path);
  return fd;
}

// One write call for the whole read; a short write (a full disk) is finished.
void WriteWhole(int fd, const char* data, std::size_t size) {
  // If 600 of 1000 bytes are taken, the next call writes the remaining 400. A size of 0 makes no
  // call at all.
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      ThrowErrno("write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string AddressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class NearLimitServer {
 public:
  NearLimitServer(const Options& o)
      : folder_(o.Text("dir")),
        readBuffer_(static_cast<std::size_t>(o.Number("read-bytes", 1 << 20))),
        udpBatch_(static_cast<std::size_t>(o.Number("udp-batch", 1))) {
    const int port = static_cast<int>(o.Number("port"));
    const int rcvbuf = static_cast<int>(o.Number("rcvbuf", 0));
    maxSeconds_ = o.Number("max-seconds", 3600);
    o.RejectUnused();
    epoll_ = OwnedFd(::epoll_create1(EPOLL_CLOEXEC));
    Listen(port);
    BindUdp(port, rcvbuf);
    WatchSignals();
  }

  void Run() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds_);
    std::vector<epoll_event> events(256);
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      // The timeout of 1000 ms lets an idle server notice that its running time is over. An
      // interrupted wait returns -1, so the loop below handles nothing and the wait starts again.
      const int n =
          ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), 1000);
      if (n < 0 && errno != EINTR)
        ThrowErrno("epoll_wait");
      for (int i = 0; i < n; ++i)
        Dispatch(events[i].data.fd);
    }
  }

 private:
  void Add(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    // The descriptor is the only thing an event carries back; Dispatch tells the sources apart by
    // it.
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0)
      ThrowErrno("epoll_ctl");
  }

  void Listen(int port) {
    listener_ = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto a = Loopback(port);
    if (::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      ThrowErrno("bind TCP port " + std::to_string(port));
    if (::listen(listener_.Get(), 4096) != 0)
      ThrowErrno("listen");
    Add(listener_.Get(), EPOLLIN);
  }

  void BindUdp(int port, int rcvbuf) {
    udp_ = OwnedFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (rcvbuf > 0 && ::setsockopt(udp_.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
      ThrowErrno("SO_RCVBUF");
    const auto a = Loopback(port);
    if (::bind(udp_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      ThrowErrno("bind UDP port " + std::to_string(port));
    Add(udp_.Get(), EPOLLIN);
  }

  void WatchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_ = OwnedFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    Add(signals_.Get(), EPOLLIN);
  }

  void Dispatch(int fd) {
    if (fd == listener_.Get())
      return AcceptAll();
    if (fd == udp_.Get())
      return ReceiveDatagrams();
    if (fd == signals_.Get()) {
      // Run looks at this after the current batch of events, so the other events of that batch are
      // still served.
      stopping_ = true;
      return;
    }
    const auto it = connections_.find(fd);
    if (it != connections_.end() && !Drain(*it->second))
      connections_.erase(it);  // closes the socket (leaving the epoll set) and the file
  }

  void AcceptAll() {
    while (true) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      OwnedFd s(::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &size,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!s.Valid())
        return;
      auto c = std::make_unique<Connection>();
      c->file = OpenAppend(folder_ + "/" + AddressText(peer) + "_" +
                           std::to_string(++connectionCount_) + ".raw");
      const int fd = s.Get();
      c->socket = std::move(s);
      Add(fd, EPOLLIN | EPOLLRDHUP | EPOLLET);
      connections_.emplace(fd, std::move(c));
    }
  }

  // Reads until the socket is empty; false once the peer has closed.
  bool Drain(Connection& c) {
    while (true) {
      // The buffer is shared by all connections, which works because each read is written out
      // before the next one.
      const auto n = ::read(c.socket.Get(), readBuffer_.data(), readBuffer_.size());
      if (n > 0) {
        WriteWhole(c.file.Get(), readBuffer_.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
      if (n < 0 && errno == EINTR)
        continue;
      // Reached on end of stream (0) and on other read errors alike; what was read before is
      // already in the file.
      return false;
    }
  }

  int FileOfSender(const sockaddr_in& from) {
    // Keyed by address without the port, so a sender using several ports fills one file. The first
    // lookup inserts an empty entry, which is then opened once and reused.
    auto& file = udpFiles_[from.sin_addr.s_addr];
    if (!file.Valid())
      file = OpenAppend(folder_ + "/" + AddressText(from) + "_udp.raw");
    return file.Get();
  }

  void ReceiveDatagrams() {
    // More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    constexpr std::size_t kDatagramBytes = 65536;
    std::vector<char> data(udpBatch_ * kDatagramBytes);
    std::vector<iovec> iov(udpBatch_);
    std::vector<sockaddr_in> from(udpBatch_);
    std::vector<mmsghdr> messages(udpBatch_);
    while (true) {
      for (std::size_t i = 0; i < udpBatch_; ++i) {
        iov[i] = {data.data() + i * kDatagramBytes, kDatagramBytes};
        // Set up anew each round, because the kernel overwrites the name length and flags on
        // receiving.
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      // A batch of 1 costs one recvmsg per datagram; larger batches take up to udpBatch_ in one
      // call and may return fewer when the queue runs dry.
      const int n = udpBatch_ == 1 ? ReceiveOne(messages[0])
                                   : ::recvmmsg(udp_.Get(), messages.data(),
                                                static_cast<unsigned>(udpBatch_), 0, nullptr);
      if (n <= 0)
        return;
      // Slots are a fixed 65536 bytes apart whatever the datagram's length: the third one starts
      // at 131072, and msg_len says how much of it is data.
      for (int i = 0; i < n; ++i)
        WriteWhole(FileOfSender(from[i]), data.data() + i * kDatagramBytes, messages[i].msg_len);
    }
  }

  int ReceiveOne(mmsghdr& m) {
    const auto n = ::recvmsg(udp_.Get(), &m.msg_hdr, 0);
    if (n < 0)
      return -1;
    // Fills in the length and returns a count as recvmmsg does, so the caller handles both alike.
    // An empty datagram still counts as 1 and does not end the loop.
    m.msg_len = static_cast<unsigned>(n);
    return 1;
  }

  std::string folder_;
  std::vector<char> readBuffer_;
  std::size_t udpBatch_;
  std::int64_t maxSeconds_ = 3600;
  OwnedFd epoll_;
  OwnedFd listener_;
  OwnedFd udp_;
  OwnedFd signals_;
  bool stopping_ = false;
  std::uint64_t connectionCount_ = 0;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::uint32_t, OwnedFd> udpFiles_;
};

}  // namespace
}  // namespace pbx::peers

int main(int argc, char** argv) {
  try {
    pbx::peers::NearLimitServer server(pbx::peers::Options(argc, argv, 1, {}));
    // Printed after the constructor has bound both ports, so a process waiting for this line can
    // start sending.
    std::cerr << "peers_nearlimit: listening\n";
    server.Run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "peers_nearlimit: " << e.what() << "\n";
    return 1;
  }
}
