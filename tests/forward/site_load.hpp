#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_network.hpp"

namespace pbx::testing {

/// Steady call-record traffic from sites, one thread each, until Stop: a TCP
/// site writes a line every `pauseMs` and connects again whenever the
/// collector is away; a UDP site sends a datagram every `pauseMs`. The
/// threads run on `place` (the collector's host), sending to its loopback.
class SiteLoad {
 public:
  struct Site {
    int site = 0;
    bool udp = false;
    /// Lines per write: a bigger chunk for the same pace.
    int linesPerWrite = 1;
  };
  SiteLoad(std::uint16_t port, std::vector<Site> sites, int pauseMs, TestHost place = {});
  ~SiteLoad();
  void Stop();
  std::uint64_t SentBytes() const { return sent_.load(); }
  /// Why a site's thread could not run there; empty while all could.
  std::string Failure() const;

 private:
  void Run(Site site);

  std::uint16_t port_;
  int pauseMs_;
  TestHost place_;
  mutable std::mutex failureMutex_;
  std::string failure_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

}  // namespace pbx::testing
