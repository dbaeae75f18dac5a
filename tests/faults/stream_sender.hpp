#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "raw_connection.hpp"

namespace pbx::testing {

/// How a site's exchange writes its call records.
struct StreamPace {
  /// Bytes handed to the system per write: whole lines gathered up to this size,
  /// or, below a line's length, pieces of lines.
  std::size_t writeSize = 64 * 1024;
  /// Pause after each write.
  std::chrono::microseconds pause{0};
};

/// One site's exchange streaming its call records over a connection of its own,
/// on a thread of its own, numbering lines on from one burst to the next.
class StreamSender {
 public:
  /// Connects from the site's address. Throws std::system_error.
  StreamSender(int site, std::string_view source, std::uint16_t port, StreamPace pace = {});
  /// Stops the burst in progress; the connection is closed in the orderly way.
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  /// Starts sending `budget` bytes more in the background; a burst already
  /// running is waited for first.
  void Start(std::size_t budget);
  /// Waits for the burst to end: its budget spent, Stop, or the collector gone.
  void Wait();
  /// Ends the burst in progress after the write under way, and waits for it.
  void Stop();

  /// Bytes the system has taken so far; readable while a burst runs.
  std::size_t SentBytes() const { return sentBytes_.load(); }
  /// Every byte the system has taken, in order; only once the burst has ended.
  const std::string& Sent() const { return sent_; }
  /// Whether a write came short: the collector closed or reset the connection.
  bool PeerWentAway() const { return peerWentAway_.load(); }
  int Site() const { return site_; }

 private:
  void Run(std::size_t budget);

  int site_;
  StreamPace pace_;
  RawConnection connection_;
  std::int64_t nextSequence_ = 0;
  std::string sent_;
  std::string pending_;
  std::atomic<std::size_t> sentBytes_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> peerWentAway_{false};
  std::thread thread_;
};

}  // namespace pbx::testing
