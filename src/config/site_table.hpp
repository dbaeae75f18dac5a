#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/setting_table.hpp"
#include "config/site_options.hpp"

namespace pbx {

namespace platform {
class IniReader;
struct IniEntry;
}  // namespace platform
class SocketControl;

/// One accepted entry of the section "Sites".
struct SiteEntry {
  /// The key's numeric value, rounded to 16 bits.
  std::int16_t number = 0;
  /// The key text as written.
  std::string key;
  /// The first comma part of the value, as written.
  std::string address;
  /// Whether the second comma part is exactly "udp".
  bool udp = false;
  SiteOptions options;
  /// The value's text after the address and, for a UDP site, after "udp",
  /// without the comma before it; empty when there is none.
  std::string optionsText{};
};

/// What BuildSiteTable does with each entry, for a person checking a settings
/// file: the start itself keeps no trace of a skipped entry.
class SiteTableObserver {
 public:
  enum class Skip {
    kNoAddress,       ///< the value holds fewer than three full stops
    kNumberTooLarge,  ///< the site number is 1000 or more
  };
  /// Before `entry` is read; a failure thrown next belongs to it.
  virtual void Visiting(const platform::IniEntry& entry) = 0;
  /// `entry`, whose key reads as `siteNumber`, is skipped.
  virtual void Skipped(const platform::IniEntry& entry, Skip why, std::int16_t siteNumber) = 0;
  /// `entry` became `site`, as the table stores it.
  virtual void Taken(const platform::IniEntry& entry, const SiteEntry& site) = 0;

 protected:
  ~SiteTableObserver() = default;
};

/// The site table: which exchange address belongs to which site.
struct SiteTable {
  /// An exchange's address text to the key text of its site entry, compared
  /// exactly; TCP and UDP sites alike.
  std::unordered_map<std::string, std::string> byAddress;
  /// The highest site number of all accepted entries; 0 when none is above 0.
  std::int16_t maxSite = 0;
  /// The accepted entries in file order, with their options.
  std::vector<SiteEntry> entries;
};

/// Builds `table` (empty before) from the section "Sites" of `reader`, in file
/// order, creating one site socket with its `Tag` through `sockets` for each
/// TCP site, a dial-out site (`dial=PORT`) included. An entry is taken when its
/// value holds at least three full stops and its site number (the key's numeric
/// value) is below 1000; any other entry is skipped without a trace. The comma
/// parts "name=value" after the address are the site's options
/// (ParseSiteOptions). Throws RunTimeError: the missing section (512, "Can't
/// find [Sites] section in config file: " + path), a key that overflows 16
/// bits, a duplicate address (SettingError kDuplicateAddress, 512, "Duplicate
/// IP: ..."), an unknown or
/// malformed option (512, before the entry is stored), options that do not go
/// together (512, "Invalid option for site " + key + ": " + part + " (" + why +
/// ")", a SettingError kOptionsClash, before the entry is stored: `dial` on a UDP site, `login`
/// without `dial`, `dial` on an address that is no IPv4 address in digits, IsDottedQuad), a site
/// socket that cannot be created or tagged, a TCP key that is no number as a whole (type mismatch).
/// No later entry is read then; the addresses stored before the failure, the failing entry's own
/// once it was stored, stay in `table`, and the sockets created stay created. `observer`, when
/// given, hears of every entry read.
void BuildSiteTable(platform::IniReader& reader, SiteTable& table, SocketControl& sockets,
                    SiteTableObserver* observer = nullptr);

}  // namespace pbx
