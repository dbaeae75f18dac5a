#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace pbx::testing {

class TestNetwork;

/// How an exchange writes its call records: whole lines gathered up to
/// `writeSize` bytes per write, then a pause.
struct ExchangePace {
  std::size_t writeSize = 16 * 1024;
  std::chrono::microseconds pause{0};
};

/// One site's exchange on a test host of its own, streaming call records over
/// TCP to the collector on a thread of its own. Writes wait as long as the
/// network makes them (a partition holds them), but never past Stop.
class TcpExchange {
 public:
  /// Connects from host `host`'s address to `collector`:`port`, within 20 s.
  /// Throws std::system_error or std::runtime_error.
  /// Its records are numbered from `firstSequence` on, so that a host that
  /// comes back sends records of its own.
  TcpExchange(const TestNetwork& network, int host, int site, const std::string& collector,
              std::uint16_t port, ExchangePace pace = {}, std::int64_t firstSequence = 0);
  /// Stops and closes in the orderly way, unless Reboot came first.
  ~TcpExchange();
  TcpExchange(const TcpExchange&) = delete;
  TcpExchange& operator=(const TcpExchange&) = delete;

  /// Starts sending up to `budget` bytes more in the background.
  void Start(std::size_t budget = SIZE_MAX);
  /// Waits up to `limit` for the burst to end by itself (its budget spent or a
  /// failed write); whether it did.
  bool Wait(std::chrono::milliseconds limit);
  /// Ends the burst after the write under way, or at once when the network
  /// holds that write, and waits for it.
  void Stop();
  /// Stop, then the orderly end (FIN).
  void Close();
  /// Stop, then the host forgets the connection as a rebooted one would: a
  /// reset that the network may drop, and nothing more from this side.
  void Reboot();

  /// Bytes the host's stack has taken so far; readable while a burst runs.
  std::size_t SentBytes() const { return sentBytes_.load(); }
  /// Every byte the stack has taken, in order; only while no burst runs.
  const std::string& Sent() const { return sent_; }
  /// Bytes taken that the collector's side has not acknowledged (SIOCOUTQ).
  std::size_t Unacknowledged() const;
  /// The error that ended the last burst early; empty when none did.
  std::string Failure() const;
  int Site() const { return site_; }
  /// The local port of the connection; 0 once it is closed.
  std::uint16_t LocalPort() const;

 private:
  void Run(std::size_t budget);

  int site_;
  ExchangePace pace_;
  int fd_ = -1;
  std::int64_t nextSequence_ = 0;
  std::string sent_;
  std::string pending_;
  std::atomic<std::size_t> sentBytes_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  mutable std::mutex failureMutex_;
  std::string failure_;
  std::thread thread_;
};

/// One site's exchange on a test host of its own that sends each call record as
/// a datagram of its own to the collector.
class UdpExchange {
 public:
  /// Throws std::system_error or std::runtime_error.
  UdpExchange(const TestNetwork& network, int host, int site, const std::string& collector,
              std::uint16_t port);
  ~UdpExchange();
  UdpExchange(const UdpExchange&) = delete;
  UdpExchange& operator=(const UdpExchange&) = delete;

  /// Starts sending records 0 to `count` - 1 in the background, one per
  /// `interval`.
  void Start(std::size_t count, std::chrono::microseconds interval);
  void Wait();
  /// Datagrams handed to the host's stack.
  std::size_t Sent() const { return sent_.load(); }
  /// Of them, refused at once (EPERM when the host's own filter drops one).
  std::size_t Refused() const { return refused_.load(); }
  int Site() const { return site_; }

 private:
  int site_;
  int fd_ = -1;
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> refused_{0};
  std::thread thread_;
};

}  // namespace pbx::testing
