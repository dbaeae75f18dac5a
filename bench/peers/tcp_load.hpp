#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/posix/owned_fd.hpp"

namespace pbx::peers {

using platform::posix::OwnedFd;

using Clock = std::chrono::steady_clock;

/// What the TCP load plays: sites `firstSite` to `firstSite + sites - 1`, each
/// from its own address, each sending `linesPerSite` records on one connection.
struct TcpLoadPlan {
  int port = 0;
  int firstSite = 1;
  int sites = 1;
  std::uint64_t linesPerSite = 0;
  int threads = 8;
};

/// The connections of a TCP load, open from Connect until Close or destruction.
class TcpLoad {
 public:
  explicit TcpLoad(const TcpLoadPlan& plan);

  /// Opens every site's connection, up to 64 handshakes at a time. Throws
  /// std::runtime_error when one is refused or `deadline` passes first; the
  /// connections made so far stay open until Close.
  void Connect(Clock::time_point deadline);

  /// Sends every site's records, the sites spread over the plan's threads.
  /// Returns when the last byte is handed to the kernel. Throws
  /// std::runtime_error when a send fails or `deadline` passes.
  void Send(Clock::time_point deadline);

  /// Closes every connection; the servers see each site's end of stream.
  void Close();

  std::uint64_t BytesPerSite() const;

 private:
  TcpLoadPlan plan_;
  std::vector<OwnedFd> connections_;
};

}  // namespace pbx::peers
