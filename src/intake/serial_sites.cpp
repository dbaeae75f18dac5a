#include "intake/serial_sites.hpp"

#include <algorithm>

#include "config/site_table.hpp"
#include "core/run_time_error.hpp"

namespace pbx {

SerialSites::SerialSites(asio::io_context& io, Reporting& reporting, SiteHealth& health,
                         SerialEvents& events, const platform::Clock& clock)
    : io_(io), reporting_(reporting), health_(health), events_(events), clock_(clock) {}

void SerialSites::Start(const SiteTable& sites) {
  started_ = true;
  for (const SiteEntry& site : sites.entries)
    Add(site);
}

void SerialSites::Add(const SiteEntry& site) {
  const auto port = SerialPortOf(site.address);
  if (!port)
    return;
  if (Has(site.number))
    throw SystemError("Site " + site.key + " has a serial port already");
  links_.push_back(std::make_unique<SerialLink>(
      io_, SerialTarget{site.number, std::string(*port), site.options.Line()}, reporting_, health_,
      events_, clock_));
  if (started_)
    links_.back()->Start();
}

void SerialSites::Remove(std::int16_t site) noexcept {
  const auto found = std::find_if(links_.begin(), links_.end(),
                                  [&](const auto& link) { return link->Target().site == site; });
  if (found == links_.end())
    return;
  (*found)->Stop();
  links_.erase(found);
}

bool SerialSites::Has(std::int16_t site) const noexcept {
  return std::any_of(links_.begin(), links_.end(),
                     [&](const auto& link) { return link->Target().site == site; });
}

std::vector<std::int16_t> SerialSites::Sites() const {
  std::vector<std::int16_t> sites;
  for (const auto& link : links_)
    sites.push_back(link->Target().site);
  return sites;
}

void SerialSites::Stop() noexcept {
  for (const auto& link : links_)
    link->Stop();
}

}  // namespace pbx
