/*
 * Turns site numbers into loopback addresses and back, and builds settings lines from the same
 * mapping. Both directions share kSitesPerOctet and the offset of 2, so a change to one needs the
 * same change in the other.
 */
#include "support/site_addresses.hpp"

#include <charconv>

namespace pbx::testing {
namespace {

constexpr int kSitesPerOctet = 250;

}  // namespace

std::string SiteAddress(int site) {
  const int index = site - 1;
  // Site 251 has index 250: 250 / 250 = 1 and 250 % 250 + 2 = 2, so 127.0.1.2.
  return "127.0." + std::to_string(index / kSitesPerOctet) + "." +
         std::to_string(index % kSitesPerOctet + 2);
}

std::optional<int> SiteOfAddress(std::string_view address) {
  constexpr std::string_view prefix = "127.0.";
  if (!address.starts_with(prefix))
    return std::nullopt;
  address.remove_prefix(prefix.size());
  const auto dot = address.find('.');
  if (dot == std::string_view::npos)
    return std::nullopt;
  int third = 0;
  int fourth = 0;
  const auto a = std::from_chars(address.data(), address.data() + dot, third);
  const auto b = std::from_chars(address.data() + dot + 1, address.data() + address.size(), fourth);
  // from_chars stops without an error at a character it cannot use, so the end pointers are
  // compared too: "2x" would otherwise pass as 2.
  if (a.ec != std::errc{} || a.ptr != address.data() + dot || b.ec != std::errc{} ||
      b.ptr != address.data() + address.size() || fourth < 2 || fourth >= kSitesPerOctet + 2)
    return std::nullopt;
  return third * kSitesPerOctet + fourth - 2 + 1;
}

std::string TcpSites(int first, int last) {
  std::string lines;
  for (int site = first; site <= last; ++site)
    lines += std::to_string(site) + "=" + SiteAddress(site) + "\n";
  return lines;
}

std::string UdpSite(int site) {
  return std::to_string(site) + "=" + SiteAddress(site) + ",udp\n";
}

}  // namespace pbx::testing
