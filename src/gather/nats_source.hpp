#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/gather_settings.hpp"
#include "gather/gather_source.hpp"

namespace pbx::gather {

/// The stream over the NATS C client: one connection to the listed servers
/// (re-established by the client itself), a durable pull consumer with
/// explicit acknowledgements bound to, or made on, the stream. Nothing
/// connects before the first Connect.
///
/// Once connected, a thread of the source's own fetches ahead of the caller,
/// so that the next messages come over the network while the caller writes
/// and flushes the last ones: at most kAheadMessages messages and
/// kAheadBytes of data wait taken and not yet handed over. Messages fetched
/// and never handed over (a stop, a lost connection) are handed back to the
/// stream. When a message's stream sequence skips past messages the stream
/// no longer holds (its limits dropped them before they were delivered), the
/// message says so (GatheredMessage::droppedBefore).
class NatsSource final : public GatherSource {
 public:
  /// `settings` is copied; the secrets in it are never part of a failure text.
  explicit NatsSource(GatherSettings settings);
  ~NatsSource() override;
  NatsSource(const NatsSource&) = delete;
  NatsSource& operator=(const NatsSource&) = delete;

  bool Connect(std::string& failure) noexcept override;
  bool Fetch(std::size_t most, std::chrono::milliseconds wait,
             std::vector<GatheredMessage>& messages, std::string& failure) noexcept override;
  void Ack(std::uint64_t token) noexcept override;
  void Nak(std::uint64_t token) noexcept override;
  void InProgress(std::uint64_t token) noexcept override;
  std::uint64_t Pending() const noexcept override { return pending_.load(); }

  /// How long the stream waits for an acknowledgement before it sends a
  /// message again.
  static constexpr std::int64_t kAckWaitMs = 10000;
  static constexpr std::size_t kAheadMessages = 4096;
  static constexpr std::uint64_t kAheadBytes = std::uint64_t{64} << 20;

 private:
  struct Client;
  struct Held;
  struct Fetched {
    GatheredMessage message;
    std::unique_ptr<Held> held;
  };
  void Disconnect() noexcept;
  // The fetching thread's loop, until StopFetching.
  void FetchAhead() noexcept;
  // One request's messages, decoded, into the queue; false (and the reason)
  // when the servers failed.
  bool FetchOnce(std::string& failure);
  // After a skip in the stream's sequence past `before`: marks the first
  // message after what the stream no longer holds, if it dropped any.
  void MarkDropped(std::uint64_t before, std::vector<Fetched>& fetched);
  void StopFetching() noexcept;

  GatherSettings settings_;
  std::unique_ptr<Client> client_;
  std::map<std::uint64_t, std::unique_ptr<Held>> held_;
  std::atomic<std::uint64_t> pending_{0};

  // Owned by the fetching thread while it runs.
  std::uint64_t nextToken_ = 1;
  std::uint64_t lastSequence_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Fetched> ahead_;
  std::uint64_t aheadBytes_ = 0;
  std::string fetchFailure_;
  bool stopFetching_ = false;
  std::thread fetcher_;
};

}  // namespace pbx::gather
