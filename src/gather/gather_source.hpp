#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gather/gather_ledger.hpp"

namespace pbx::gather {

/// The stream as the gatherer reads it: a durable consumer with explicit
/// acknowledgements. Called on the gatherer's thread only. No call throws; a
/// failure comes back as false and a text that carries no secret.
class GatherSource {
 public:
  virtual ~GatherSource() = default;

  /// Connects and binds to (or creates) the consumer when not done yet.
  virtual bool Connect(std::string& failure) noexcept = 0;
  /// Appends up to `most` messages, waiting at most `wait` for the first;
  /// none within it is no failure. A message that is none of the
  /// forwarder's (no Pbx-File header) is acknowledged and left out.
  virtual bool Fetch(std::size_t most, std::chrono::milliseconds wait,
                     std::vector<GatheredMessage>& messages, std::string& failure) noexcept = 0;
  /// The message is done with: not sent again.
  virtual void Ack(std::uint64_t token) noexcept = 0;
  /// The message is to be sent again later.
  virtual void Nak(std::uint64_t token) noexcept = 0;
  /// The message is still being worked on: not sent again meanwhile.
  virtual void InProgress(std::uint64_t token) noexcept = 0;
  /// Messages the consumer has still to deliver, as the last one said.
  virtual std::uint64_t Pending() const noexcept = 0;
};

}  // namespace pbx::gather
