#pragma once

#include <string>

namespace pbx::load {

/// The plan both the load generator and the harness follow: TCP sites
/// first .. first + tcp - 1, then UDP sites up to first + tcp + udp - 1.
struct SitePlan {
  int first = 1;
  int tcp = 0;
  int udp = 0;

  int LastSite() const { return first + tcp + udp - 1; }
  bool IsUdp(int site) const { return site >= first + tcp; }
};

/// The loopback address that plays `site`: 127.0.x.y, one per site number.
inline std::string SiteAddress(int site) {
  return "127.0." + std::to_string(1 + site / 250) + "." + std::to_string(1 + site % 250);
}

}  // namespace pbx::load
