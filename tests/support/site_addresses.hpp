#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pbx::testing {

/// The loopback address that plays site `site`'s exchange (1 to 999):
/// 127.0.0.2 for site 1, 250 sites per third octet (site 250 is 127.0.0.251,
/// site 251 is 127.0.1.2, site 999 is 127.0.3.251), so that no address ends in
/// .0, .1 or .255.
std::string SiteAddress(int site);

/// The site that `SiteAddress` gives `address` to; nullopt for any other text.
std::optional<int> SiteOfAddress(std::string_view address);

/// The [Sites] lines of the TCP sites `first` to `last`.
std::string TcpSites(int first, int last);
/// The [Sites] line of a UDP site.
std::string UdpSite(int site);

}  // namespace pbx::testing
