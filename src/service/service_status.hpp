#pragma once

#include <span>
#include <string>

namespace pbx {

struct SiteCounters;
namespace platform {
class ServiceControl;
}

/// The sites' state in one line for the service manager's status: how many
/// sites, how many of the TCP ones are connected (a dial-out link counts when
/// it is up) and how many are silent, e.g. "40 sites: 28 of 30 TCP connected,
/// 2 silent". Never throws but for a lack of memory.
std::string SitesStatusText(std::span<const SiteCounters> sites);

/// The service's status line as the manager shows it, told only when it
/// changes, so that a busy site costs the manager nothing.
class ServiceStatus {
 public:
  /// `control` outlives this.
  explicit ServiceStatus(platform::ServiceControl& control) : control_(control) {}

  /// Tells the manager `text` unless it is the last one told. Never throws.
  void Show(const std::string& text) noexcept;

 private:
  platform::ServiceControl& control_;
  std::string shown_;
};

}  // namespace pbx
