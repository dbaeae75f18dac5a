#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/forward_settings.hpp"
#include "forward/publisher.hpp"

namespace pbx::forward {

/// The stream over the NATS C client: one connection to the listed servers,
/// which the client re-establishes by itself (to any server of the cluster it
/// learns of), and JetStream publishing that waits for the acknowledgement.
/// Nothing connects before the first Connect.
class NatsPublisher final : public Publisher {
 public:
  /// `settings` is copied; the secrets in it are never part of a failure text.
  explicit NatsPublisher(ForwardSettings settings);
  ~NatsPublisher() override;
  NatsPublisher(const NatsPublisher&) = delete;
  NatsPublisher& operator=(const NatsPublisher&) = delete;

  bool Connect(std::string& failure) noexcept override;
  bool Publish(const OutgoingMessage& message, std::string& failure) noexcept override;
  /// Publishes them all without waiting in between, then waits for the
  /// acknowledgements together (at most the acknowledgement wait and a half).
  bool PublishBatch(std::span<const OutgoingMessage> messages, std::vector<bool>& acknowledged,
                    std::string& failure) noexcept override;
  std::uint64_t MaxDataBytes() const noexcept override;
  bool LastStored(const std::string& subject, std::optional<StoredPosition>& last,
                  std::string& failure) noexcept override;
  /// Asks up to kAskersAtOnce of them at once, each on a thread of its own
  /// over the one connection: over a link of 100 ms a round trip, a start
  /// with 1000 sites waits some seconds for them, not minutes.
  bool LastStoredEach(std::span<const std::string> subjects,
                      std::vector<std::optional<StoredPosition>>& last,
                      std::string& failure) noexcept override;

  /// Takes the outcome of one message published by PublishBatch; called on
  /// the client's own thread. Never throws.
  void Record(std::string_view msgId, bool acknowledged, std::string_view error) noexcept;

  /// How long a publish waits for its acknowledgement.
  static constexpr long long kAckWaitMs = 2000;
  /// Most questions for the last message of a subject in flight at once.
  static constexpr std::size_t kAskersAtOnce = 64;

 private:
  struct Client;
  void Disconnect() noexcept;
  // LastStored once connected; safe on several threads at once.
  bool AskLastStored(const std::string& subject, std::optional<StoredPosition>& last,
                     std::string& failure) noexcept;

  ForwardSettings settings_;
  std::unique_ptr<Client> client_;
  // Filled by the client's thread as acknowledgements (or their failures)
  // come: message id -> acknowledged.
  std::mutex acksMutex_;
  std::map<std::string, bool, std::less<>> acks_;
  std::string lastError_;
};

}  // namespace pbx::forward
