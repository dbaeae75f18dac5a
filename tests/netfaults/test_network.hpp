#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace pbx::testing {

/// What a run of a command left: its exit status (128 + signal when killed) and
/// what it wrote to standard output and error together.
struct CommandResult {
  int status = -1;
  std::string output;
};

/// Runs `args` (the program found on PATH), waiting up to `limit`; a command
/// still running then is killed. Throws std::runtime_error when it cannot start.
CommandResult RunCommand(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

/// The counters of one exchange host's packet filter.
struct HostCounters {
  std::uint64_t udpSent = 0;     // datagrams the host put on its link to the collector
  std::uint64_t udpLost = 0;     // of them, dropped by the simulated loss
  std::uint64_t lostOut = 0;     // other packets dropped on the way out
  std::uint64_t lostIn = 0;      // packets dropped on the way in
  std::uint64_t cutPackets = 0;  // packets dropped by a partition, both ways
};

/// A network of test hosts, each in a network namespace of its own, joined by
/// veth pairs to one bridge that sits in a namespace of its own too, so that
/// nothing of it is visible outside, and traffic flows only between the hosts.
/// Addresses are from 198.18.0.0/24. Faults: packet loss and partitions with
/// nftables in a host's namespace, delay with jitter with a VDE wire filter
/// between the host's link and the bridge (both directions).
///
/// Everything is removed by the destructor, also after a failed test: the
/// namespaces (and with them their links, bridges and taps), the filter
/// processes (by their process group) and the temporary folder. Namespaces of
/// an earlier run whose process is gone are removed at construction.
class TestNetwork {
 public:
  /// Why no network can be made here (not root, no `ip`, `nft`, `vde_switch`
  /// or `wirefilter`, namespaces refused); empty when one can.
  static std::string Unavailable();

  /// Makes the bridge. Throws std::runtime_error (the command and its output).
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  /// Adds a host with `address` on the bridge and a packet filter of its own
  /// that drops `lossPercent` of the packets of every kind in each direction at
  /// random (0: none) and counts what it sends to `peer`:`udpPort`. Returns its
  /// index. Throws std::runtime_error.
  int AddHost(const std::string& address, int lossPercent = 0, const std::string& peer = {},
              std::uint16_t udpPort = 0);
  /// Puts a wire filter between host `host`'s link and the bridge that delays
  /// each packet both ways by `delay` ("50+10": 40 to 60 ms). Throws
  /// std::runtime_error.
  void Delay(int host, const std::string& delay);
  /// Counts the datagrams that reach host `host` from each of `sources` on
  /// `port` (read with DatagramsFrom).
  void CountDatagramsFrom(int host, const std::vector<std::string>& sources, std::uint16_t port);
  /// The datagrams counted so far from `source` (see CountDatagramsFrom).
  std::uint64_t DatagramsFrom(int host, const std::string& source) const;

  /// Cuts host `host` off from `peer`: every packet either way is dropped
  /// until Heal.
  void Partition(int host, const std::string& peer);
  void Heal(int host, const std::string& peer);
  HostCounters Counters(int host) const;

  /// Sets a sysctl of host `host`'s network stack ("net.ipv4.tcp_retries2",
  /// "30"); false when the kernel has no such setting.
  bool SetSysctl(int host, const std::string& name, const std::string& value);

  /// The namespace of host `host`, for `ip netns exec`.
  const std::string& Namespace(int host) const { return hosts_.at(host).ns; }
  const std::string& Address(int host) const { return hosts_.at(host).address; }
  /// Runs `work` on a thread inside host `host`'s namespace and waits for it:
  /// sockets it makes belong to that host and may be used from any thread.
  /// What `work` throws is thrown here.
  void RunOnHost(int host, const std::function<void()>& work) const;
  /// Moves the calling thread into host `host`'s namespace for good: what it
  /// connects or binds from then on, and the threads it starts, are the
  /// host's. Throws std::runtime_error.
  void EnterHost(int host) const;

 private:
  struct Host {
    std::string ns;
    std::string address;
  };
  void Ip(const std::vector<std::string>& args) const;
  void Nft(int host, const std::string& script) const;
  pid_t StartFilterProcess(const std::string& command, const std::string& log);

  std::string prefix_;
  std::string bridgeNs_;
  std::vector<Host> hosts_;
  std::vector<pid_t> filterGroups_;
  TempFolder folder_;
};

/// Where a test runs a program or a thread: on host `host` of `network`, or,
/// with no network, where the test itself runs (its loopback). The network
/// outlives it.
struct TestHost {
  const TestNetwork* network = nullptr;
  int host = -1;

  bool OnLoopback() const { return network == nullptr; }
  /// The address its servers listen on and are reached at: the host's, or
  /// 127.0.0.1.
  std::string Address() const;
  /// `program` with `args` as started there: through `ip netns exec` on a
  /// host, which execs the program, so that its pid is the program's own.
  /// The first element is the program to start, the rest its arguments.
  std::vector<std::string> Command(const std::string& program,
                                   const std::vector<std::string>& args) const;
  /// Runs `work` there and waits for it (see TestNetwork::RunOnHost).
  void Run(const std::function<void()>& work) const;
  /// Moves the calling thread there (see TestNetwork::EnterHost).
  void Enter() const;
};

}  // namespace pbx::testing
