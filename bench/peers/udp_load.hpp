#pragma once

#include <chrono>
#include <cstdint>

namespace pbx::peers {

/// What the UDP load plays: `senders` sites from `firstSite` on, each from its
/// own address, each sending `datagramsPerSender` records, one record per
/// datagram. A site sends from `streamsPerSender` sockets (threads) at once
/// when one thread alone cannot reach its rate: stream s sends the records
/// numbered s, s + streams, s + 2 x streams, ..., so each stream's records
/// arrive in increasing order but the streams interleave.
struct UdpLoadPlan {
  int port = 0;
  int firstSite = 1;
  int senders = 1;
  std::uint64_t datagramsPerSender = 0;
  int streamsPerSender = 1;
  /// Datagrams per second per sender, all its streams together; 0 sends as
  /// fast as the kernel takes them.
  double ratePerSender = 0;
};

struct UdpLoadResult {
  std::uint64_t sent = 0;  ///< all senders together
  std::chrono::steady_clock::duration sendTime{};
};

/// Runs the load to its end. Throws std::runtime_error when a send fails or
/// `deadline` passes first.
UdpLoadResult RunUdpLoad(const UdpLoadPlan& plan, std::chrono::steady_clock::time_point deadline);

}  // namespace pbx::peers
