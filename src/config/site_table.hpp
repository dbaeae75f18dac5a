#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/setting_error.hpp"
#include "config/setting_table.hpp"
#include "config/site_options.hpp"

namespace pbx {

namespace platform {
class IniReader;
struct IniEntry;
}  // namespace platform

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
  /// The line of the entry; 0 for one made otherwise.
  std::int32_t line = 0;
};

/// What BuildSiteTable does with each entry, for a person checking a settings
/// file: the start itself keeps no trace of a skipped entry.
class SiteTableObserver {
 public:
  enum class Skip {
    kNoAddress,       ///< the value holds fewer than three full stops
    kNumberTooLarge,  ///< the site number is 1000 or more
  };
  /// `entry` is refused: the start fails on it, with `error`.
  virtual void Refused(const platform::IniEntry& entry, const SettingError& error) = 0;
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
  /// The entries refused, in file order, each a SettingError with its line:
  /// the start fails on the first.
  std::vector<SettingError> refused;
};

/// Builds `table` (empty before) from the section "Sites" of `reader`, in file
/// order. An entry is taken when its value holds at least three full stops
/// or begins with "serial:" (a serial site, `serial:PORT`), and its site number (the key's numeric
/// value) is below 1000; any other entry is skipped without a trace. The comma parts "name=value"
/// after the address are the site's options (ParseSiteOptions). An entry the start refuses is left
/// out of the table, which goes on with the next, and its SettingError, with the entry's line, is
/// added to `table.refused`, the number and text as the start reports them (512 unless said
/// otherwise):
/// - a key that overflows 16 bits (kInvalidKey, 6), even on a skipped entry;
/// - a duplicate address (kDuplicateAddress, "Duplicate IP: ...");
/// - an unknown or malformed option (ParseSiteOptions' own);
/// - options that do not go together (kOptionsClash, "Invalid option for site
///   " + key + ": " + part + " (" + why + ")": `dial` on a UDP site, `login`
///   without `dial`, `dial` on an address that is no IPv4 address in digits,
///   `udp` or `dial` on a serial site, line settings on any other);
/// - "serial:" with no port (kInvalidOption), a serial site numbered 0 or
///   below, written otherwise than plainly, or sharing its number with a TCP
///   or serial site (kInvalidKey, "Invalid site for serial port: ...");
/// - a TCP site numbered 0 or below, or given twice (kInvalidKey, 9, "Socket
///   element N ..."), or whose key is no number as a whole (kInvalidKey, 13).
/// Throws SettingError kMissingSection (512, "Can't find [Sites] section in
/// config file: " + path) and the reader's own failures. `observer`, when
/// given, hears of every entry read.
void BuildSiteTable(platform::IniReader& reader, SiteTable& table,
                    SiteTableObserver* observer = nullptr);

}  // namespace pbx
