#pragma once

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

}  // namespace pbx::load
