#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace pbx {

namespace platform {
class IniReader;
}
class SocketControl;

/// The site table: which exchange address belongs to which site.
struct SiteTable {
  /// An exchange's address text to the key text of its site entry, compared
  /// exactly; TCP and UDP sites alike.
  std::unordered_map<std::string, std::string> dicSites;
  /// The highest site number of all accepted entries; 0 when none is above 0.
  std::int16_t intMaxSite = 0;
};

/// Builds `table` from the section "Sites" of `reader`, creating one site socket
/// with its `Tag` through `sockets` for each TCP site. Throws RunTimeError: the
/// missing section ("Can't find [Sites] section in config file: " + path), a key
/// that overflows 16 bits, a duplicate address ("Duplicate IP: ..."), a site
/// socket that cannot be created or tagged. What was stored before a failure
/// stays stored.
void BuildSiteTable(platform::IniReader& reader, SiteTable& table, SocketControl& sockets);

}  // namespace pbx
