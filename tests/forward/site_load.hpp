#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pbx::testing {

/// Steady call-record traffic from sites, one thread each, until Stop: a TCP
/// site writes a line every `pauseMs` and connects again whenever the
/// collector is away; a UDP site sends a datagram every `pauseMs`.
class SiteLoad {
 public:
  struct Site {
    int site = 0;
    bool udp = false;
    /// Lines per write: a bigger chunk for the same pace.
    int linesPerWrite = 1;
  };
  SiteLoad(std::uint16_t port, std::vector<Site> sites, int pauseMs);
  ~SiteLoad();
  void Stop();
  std::uint64_t SentBytes() const { return sent_.load(); }

 private:
  void Run(Site site);

  std::uint16_t port_;
  int pauseMs_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

}  // namespace pbx::testing
