/*
 * Condenses the sites' counters into one line, and passes a line to the service manager when it
 * differs from the last.
 */
#include "service/service_status.hpp"

#include "health/health_watch.hpp"
#include "platform/service_control.hpp"

namespace pbx {

std::string SitesStatusText(std::span<const SiteCounters> sites) {
  std::size_t tcp = 0;
  std::size_t connected = 0;
  std::size_t silent = 0;
  for (const SiteCounters& site : sites) {
    // UDP sites stay out of both TCP figures: one connected TCP site and one UDP site give "1 of
    // 1".
    if (!site.udp) {
      ++tcp;
      connected += site.connected ? 1 : 0;
    }
    silent += site.silent ? 1 : 0;
  }
  return std::to_string(sites.size()) + (sites.size() == 1 ? " site: " : " sites: ") +
         std::to_string(connected) + " of " + std::to_string(tcp) + " TCP connected, " +
         std::to_string(silent) + " silent";
}

void ServiceStatus::Show(const std::string& text) noexcept {
  if (text == shown_)
    return;
  try {
    shown_ = text;
  } catch (...) {
    // After a failed copy, forgetting the old text lets the next non-empty one through, even a
    // repeat.
    shown_.clear();
  }
  control_.TellStatus(text);
}

}  // namespace pbx
