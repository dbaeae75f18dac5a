#pragma once

#include <cstddef>

namespace pbx {

class SiteSocket;

/// Why a drain stopped reading.
enum class DrainEnd {
  /// Nothing more was pending: the socket would block (or it held no connection).
  kNothingPending,
  /// The peer's orderly close was reached: everything it sent has been handed on.
  kPeerClosed,
  /// A read failed (a reset, for one): there was nothing more to read.
  kFailed,
  /// The bound was reached while the peer was still sending.
  kBound,
};

/// Reads what a site connection holds before the service itself closes it (a
/// replacing request, the periodic disconnect, the stop), so that nothing the
/// system accepted from the exchange is thrown away with the socket.
class SiteDrain {
 public:
  /// The least one drain may read. A drain reads up to the connection's
  /// receive buffer as the system reports it, and never less than this: what
  /// was pending when the close was decided fits in that buffer, so all of it
  /// is read, while a sender that never pauses is cut off after about one
  /// buffer more (milliseconds of writing), so it cannot hold the loop.
  static constexpr std::size_t kDrainFloorBytes = 4 * 1024 * 1024;

  /// Sends the orderly end to the peer of `element`, then reads what is
  /// pending until it would block, the peer's close, a failure or the bound,
  /// and hands each read to data arrival as an ordinary chunk of the site, in
  /// order. Leaves the connection open for the caller to close. What an
  /// exchange sends after it saw the end, and before the close, is lost with
  /// the connection. Never throws.
  virtual DrainEnd Drain(SiteSocket& element) noexcept = 0;

 protected:
  ~SiteDrain() = default;
};

}  // namespace pbx
