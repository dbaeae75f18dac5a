#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/gather_settings.hpp"
#include "gather/gather_source.hpp"

namespace pbx::gather {

/// The stream over the NATS C client: one connection to the listed servers
/// (re-established by the client itself), a durable pull consumer with
/// explicit acknowledgements bound to, or made on, the stream. Nothing
/// connects before the first Connect.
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
  std::uint64_t Pending() const noexcept override { return pending_; }

  /// How long the stream waits for an acknowledgement before it sends a
  /// message again.
  static constexpr std::int64_t kAckWaitMs = 10000;

 private:
  struct Client;
  struct Held;
  void Disconnect() noexcept;

  GatherSettings settings_;
  std::unique_ptr<Client> client_;
  std::map<std::uint64_t, std::unique_ptr<Held>> held_;
  std::uint64_t nextToken_ = 1;
  std::uint64_t pending_ = 0;
};

}  // namespace pbx::gather
