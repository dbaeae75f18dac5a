// Keep-alive probes on site connections: the seam on a real socket, and the
// intake arming them on the connections it accepts.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <asio/ip/address.hpp>

#include "intake_fixture.hpp"
#include "platform/socket_options.hpp"

namespace pbx::testing {
namespace {

// Reads one integer socket option. The value starts at -1, so a failed read is not mistaken for an
// option that is off.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(EnableKeepAlive, SetsTheIdleTimeTheProbeIntervalAndTheCount) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The kernel completes the connect from its backlog, so
  // one thread can connect first and accept afterwards.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket served = acceptor.accept();
  const int fd = served.native_handle();
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);

  // The result converts to false on success; the reads below show that the options really reached
  // the socket.
  EXPECT_FALSE(platform::EnableKeepAlive(served, 77));
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 77);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), platform::kKeepAliveProbeSeconds);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
}

// The timer kind ("tr") of the system's socket from 127.0.0.1:`localPort` to
// `remote`:`remotePort`, from /proc/net/tcp: 2 while keep-alive is armed, 0
// with no timer.
std::optional<int> TimerKind(std::uint16_t localPort, const std::string& remote,
                             std::uint16_t remotePort) {
  const auto hexAddress = [](const std::string& ip, std::uint16_t port) {
    const auto bytes = asio::ip::make_address_v4(ip).to_bytes();
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X:%04X", bytes[3], bytes[2], bytes[1],
                  bytes[0], port);
    return std::string(text);
  };
  const std::string local = hexAddress("127.0.0.1", localPort);
  const std::string peer = hexAddress(remote, remotePort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer;
    fields >> slot >> from >> to >> state >> queues >> timer;
    // Both ends of the connection are on this machine and have a row each, so local and remote
    // must both match to pick the wanted side. The timer kind is the hex number before the colon.
    if (from == local && to == peer)
      return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

class KeepAliveIntakeTest : public IntakeFixture {
 protected:
  KeepAliveIntakeTest() {
    AddTcpSite(1, "127.0.0.11");
    intake.Sockets().SetListenerPort(port);
    intake.Sockets().SetUdpPort(port);
  }

  // The timer kind of the collector's side of a new connection from site 1.
  std::optional<int> AcceptedTimerKind() {
    intake.Listen();
    TcpPeer peer(clientIo, "127.0.0.11", port);
    peer.Send("x");
    // An open file for site 1 proves that the intake has accepted the connection and handled its
    // data. Reading the table earlier could miss the socket; the peer stays in scope so that the
    // connection is still up when it is read.
    RunUntil([&] { return files.IsOpen(1); });
    EXPECT_TRUE(files.IsOpen(1));
    return TimerKind(port, "127.0.0.11", static_cast<std::uint16_t>(peer.Port()));
  }
};

TEST_F(KeepAliveIntakeTest, AcceptedConnectionsAreProbedOnlyWhenAsked) {
  EXPECT_EQ(AcceptedTimerKind(), 0);
}

TEST_F(KeepAliveIntakeTest, AnIntervalArmsTheProbesOnEveryAcceptedConnection) {
  // Set before the helper starts listening, so it is in force when the connection is accepted.
  intake.SetKeepAliveInterval(120);
  EXPECT_EQ(AcceptedTimerKind(), 2);
}

}  // namespace
}  // namespace pbx::testing
