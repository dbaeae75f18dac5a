#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector_fixture.hpp"
#include "test_network.hpp"

namespace pbx::testing {

/// The collector's address on the test network.
inline constexpr const char* kCollectorAddress = "198.18.0.1";
/// The address of site `site`'s exchange host: 198.18.0.(10 + site).
std::string ExchangeAddress(int site);

/// What a site's files hold of the datagrams it sent, one record each.
struct DatagramLanding {
  std::size_t found = 0;       // distinct records of the site, whole
  std::size_t duplicates = 0;  // records found more than once
  std::size_t foreign = 0;     // lines that are no record the site sent
};

/// The built collector in debug mode on a test host of its own (198.18.0.1),
/// and exchanges on hosts of their own, each with its own address as its site.
/// Skips the test when no test network can be made here (not root, tools
/// missing). The collector is killed and the network removed at the end.
class NetworkFixture : public CollectorFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Adds the exchange host of `site` (TCP, or UDP when `udp`), whose packet
  /// filter drops `lossPercent` of the packets each way. Returns its host.
  int AddExchange(int site, bool udp, int lossPercent = 0);
  /// Writes the settings naming every exchange added and starts the collector
  /// on its host; a fatal failure unless it listens and its UDP socket is bound
  /// within 10 s. Use under ASSERT_NO_FATAL_FAILURE.
  /// `extraSettings` are further lines of the section [TCP Server Service].
  void StartCollector(const std::string& extraSettings = {});

  /// The remote ports of the TCP connections established to the collector's
  /// port from `address`, as the collector's host sees them.
  std::vector<std::uint16_t> EstablishedFrom(const std::string& address) const;
  /// The datagrams the collector's UDP socket dropped for want of room, as its
  /// host counts them.
  std::uint64_t UdpSocketDrops() const;
  /// The datagrams of records 0 to `sent` - 1 of `site` found in its files.
  DatagramLanding Datagrams(int site, std::size_t sent) const;
  /// The number of lines (call records) in `text`.
  static std::size_t Records(std::string_view text);
  /// Whether the collector's log holds no warning or error entry but the one
  /// that a stop by SIGTERM gives.
  bool NoWarnings() const;
  /// Seconds since the test began.
  double Elapsed() const;
  /// One row of the network-fault table: what was sent and what is in files.
  void TableRow(std::string_view fault, std::size_t recordsSent, std::size_t recordsInFiles);

  std::unique_ptr<TestNetwork> network;
  int collectorHost = -1;
  std::map<int, int> hostOfSite;

 private:
  bool SocketsReady() const;

  std::string sites_;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

}  // namespace pbx::testing
