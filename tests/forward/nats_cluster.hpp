#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "support/temp_folder.hpp"
#include "test_network.hpp"

namespace pbx::testing {

/// nats-server processes with JetStream on ports of their own, each with its
/// own store folder under a temporary folder; one node alone, or a cluster of
/// them routed to each other. They run on loopback, or all on one test host
/// (`place`), listening on its address; the probes and the stream's making
/// then run on that host too. Every process is stopped by its pid when the
/// object goes (the child process guard kills and reaps it).
class NatsCluster {
 public:
  /// Starts `nodes` servers and waits (bounded) until each accepts clients;
  /// `extraConfig` is added to each server's configuration. Throws
  /// std::runtime_error when a server does not come up.
  /// `stores`, when given, is the folder that holds the nodes' store
  /// folders (its file system is theirs); by default a temporary folder.
  explicit NatsCluster(int nodes, const std::string& extraConfig = "", TestHost place = {},
                       const std::filesystem::path& stores = {});

  /// The client URLs, comma-separated, as [Forward] nats_servers takes them.
  std::string Urls() const;
  int Nodes() const { return static_cast<int>(ports_.size()); }

  /// Signals node `n` (0-based) by its pid.
  void Signal(int n, int signal);
  /// Signals every node.
  void SignalAll(int signal);
  /// Kills node `n` (SIGKILL) and reaps it.
  void Kill(int n);
  /// Starts node `n` again on its ports and store folder, and waits for it.
  void Restart(int n);

  /// Makes the stream `name` over `subjects` with `replicas` and a duplicate
  /// window of `duplicateSeconds`; retries (bounded) while the cluster elects
  /// its leaders. `login` as UrlsWith takes it. Throws std::runtime_error.
  /// `maxMessages` > 0 makes the stream keep only that many, dropping the
  /// oldest.
  void CreateStream(const std::string& name, const std::string& subjects, int replicas,
                    int duplicateSeconds, const std::string& login = "",
                    std::int64_t maxMessages = 0) const;
  /// The URLs with `user:password@` or `token@` put before each host, for a
  /// client of a server that wants them.
  std::string UrlsWith(const std::string& login) const;

 private:
  void Launch(int n);
  void CreateStreamHere(const std::string& name, const std::string& subjects, int replicas,
                        int duplicateSeconds, const std::string& login,
                        std::int64_t maxMessages) const;

  TestHost place_;
  TempFolder folder_;
  std::vector<int> ports_;
  std::vector<int> routePorts_;
  std::vector<std::unique_ptr<ChildProcess>> servers_;
};

/// Whether this machine has a nats-server to run.
bool NatsServerAvailable();

}  // namespace pbx::testing
