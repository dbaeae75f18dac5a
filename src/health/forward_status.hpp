#pragma once

#include <cstdint>

namespace pbx {

/// The forwarder's figures as the status file shows them.
struct ForwardStatus {
  /// messages and data bytes the stream has acknowledged since the start.
  std::uint64_t publishedMessages = 0;
  std::uint64_t publishedBytes = 0;
  /// Bytes in the files not yet acknowledged, and how long the oldest of them
  /// has waited.
  std::uint64_t lagBytes = 0;
  std::int64_t lagSeconds = 0;
  /// Whether the last round with the servers succeeded.
  bool connected = false;
  /// Rounds with the servers that failed (each followed by a back-off).
  std::uint64_t failures = 0;
};

/// Where the status file takes the forwarder's figures from; the health
/// watch knows nothing of the forwarder itself.
class ForwardStatusSource {
 public:
  virtual ~ForwardStatusSource() = default;
  /// The figures as of now. Called on the loop. Never throws.
  virtual ForwardStatus Figures() const noexcept = 0;
};

}  // namespace pbx
