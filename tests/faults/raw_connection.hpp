#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::testing {

/// What a client sees of the collector's end of its connection.
enum class PeerState { kOpen, kClosed, kReset };

/// A TCP connection from `source` (127.0.0.N) to 127.0.0.1, on plain POSIX calls,
/// so that a test can reset it, write byte by byte or hold a thousand of them.
/// Moving leaves the source closed.
class RawConnection {
 public:
  /// Connects at once, waiting for the handshake. Throws std::system_error.
  RawConnection(std::string_view source, std::uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  /// Writes all of `data` (without SIGPIPE). Returns the bytes the system took:
  /// fewer than `data.size()` once the collector has closed or reset the
  /// connection, or has taken nothing for 15 s; the connection is of no further
  /// use then.
  std::size_t Send(std::string_view data);
  /// The error that ended the last short Send (ECONNRESET for a reset, EPIPE
  /// after the collector's orderly close), 0 after a whole one.
  int SendError() const { return sendError_; }
  /// The bytes written that the collector's system has not acknowledged yet.
  std::size_t Unacknowledged() const;
  /// Sends each write at once instead of gathering small ones.
  void NoDelay();
  /// Closes so that the collector sees a reset (SO_LINGER 0), not an orderly end.
  void Reset();
  /// Closes in the orderly way.
  void Close();
  /// Waits up to `limit` for the collector to close or reset the connection;
  /// data it might send is read and ignored.
  PeerState Peer(std::chrono::milliseconds limit);

 private:
  friend std::vector<RawConnection> ConnectAll(const std::vector<std::string>&, std::uint16_t,
                                               std::chrono::milliseconds, std::vector<int>&);
  explicit RawConnection(int fd) : fd_(fd) {}

  int fd_ = -1;
  int sendError_ = 0;
};

/// Opens one connection from each of `sources`, all handshakes in flight
/// together: every connect is started before any is waited for. `errors` gets,
/// per source, 0 for a connection made within `limit` or the errno that ended
/// it (ETIMEDOUT when it was still pending). Throws std::system_error when a
/// socket cannot be made at all.
std::vector<RawConnection> ConnectAll(const std::vector<std::string>& sources, std::uint16_t port,
                                      std::chrono::milliseconds limit, std::vector<int>& errors);

/// A TCP socket listening on `address` (127.0.0.N) at a free port, which
/// `port` receives: for a test that plays an exchange the collector dials.
/// Throws std::runtime_error when it cannot listen there.
int ListenOn(std::string_view address, std::uint16_t& port);

/// The next connection to `listener`, waiting up to 30 s unless `stop` is
/// set meanwhile; -1 then, or when the accept fails.
int AcceptWithin(int listener, const std::atomic<bool>& stop);

/// A UDP socket bound to `source` (127.0.0.N), kept for many datagrams.
class DatagramSocket {
 public:
  /// Throws std::system_error.
  explicit DatagramSocket(std::string_view source);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  /// Sends one datagram to 127.0.0.1:`port`; false when the system refused it.
  bool Send(std::uint16_t port, std::string_view data);

 private:
  int fd_ = -1;
};

/// Ignores SIGPIPE in this process, so that writing to a connection the
/// collector dropped is an error, not the end of the test.
void IgnoreBrokenPipes();

}  // namespace pbx::testing
