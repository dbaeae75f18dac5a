/*
 * Sends generated call records from one thread per site until stopped. Each thread enters the test
 * host before it opens a socket; if it can't, it leaves its reason under the mutex and ends. A
 * failed send is not kept as a failure: its text is lost and the loop goes on.
 */
#include "site_load.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include "collector_fixture.hpp"
#include "loopback_client.hpp"
#include "support/call_records.hpp"

namespace pbx::testing {

SiteLoad::SiteLoad(std::uint16_t port, std::vector<Site> sites, int pauseMs, TestHost place)
    : port_(port), pauseMs_(pauseMs), place_(place) {
  for (const Site& site : sites)
    threads_.emplace_back([this, site] { Run(site); });
}

SiteLoad::~SiteLoad() {
  Stop();
}

void SiteLoad::Stop() {
  stop_ = true;
  for (auto& thread : threads_) {
    // Lets Stop be called again, as the destructor does after an explicit Stop.
    if (thread.joinable())
      thread.join();
  }
}

std::string SiteLoad::Failure() const {
  std::lock_guard lock(failureMutex_);
  return failure_;
}

void SiteLoad::Run(Site site) {
  try {
    place_.Enter();
  } catch (const std::exception& e) {
    std::lock_guard lock(failureMutex_);
    failure_ = "site " + std::to_string(site.site) + ": " + e.what();
    return;
  }
  const std::string source = SiteAddress(site.site);
  std::unique_ptr<SiteClient> client;
  for (std::uint64_t record = 0; !stop_; ++record) {
    std::string text;
    for (int line = 0; line < site.linesPerWrite; ++line)
      text += CallRecord(site.site, static_cast<std::int64_t>(record) * site.linesPerWrite + line);
    try {
      if (site.udp) {
        SendDatagram(source, port_, text);
      } else {
        if (!client)
          client = std::make_unique<SiteClient>(source, port_);
        client->Send(text);
      }
      sent_ += text.size();
    } catch (const std::exception&) {
      client.reset();  // the collector is away: connect again on the next line
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
  }
}

}  // namespace pbx::testing
