#include "config/site_table.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/serial_line.hpp"
#include "config/setting_error.hpp"
#include "core/numbers.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = kSitesSection;
constexpr std::int16_t kFirstRefusedSite = 1000;

// The refusals of a TCP site's number, as its socket would give them.
SettingError SocketRefusal(const platform::IniEntry& entry, std::int16_t number,
                           std::string_view what) {
  return SettingError(SettingError::Kind::kInvalidKey, kSection, entry.key, entry.key,
                      "Socket element " + std::to_string(number) + std::string(what),
                      RunTimeError::kSubscriptOutOfRange);
}

// The pattern "*.*.*.*": any text that holds at least three full stops; or a
// serial port, "serial:PORT", which no network address looks like.
bool LooksLikeAddress(std::string_view value) {
  return std::count(value.begin(), value.end(), '.') >= 3 || value.starts_with(kSerialPrefix);
}

// What follows the first `count` comma parts of `value`, or the empty text.
std::string_view AfterParts(std::string_view value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t comma = value.find(',');
    if (comma == std::string_view::npos)
      return {};
    value.remove_prefix(comma + 1);
  }
  return value;
}

// The comma-separated part at `index` of `value`, or nothing when it has fewer
// parts.
std::optional<std::string_view> PartAt(std::string_view value, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t comma = value.find(',');
    if (comma == std::string_view::npos)
      return std::nullopt;
    value.remove_prefix(comma + 1);
  }
  return value.substr(0, value.find(','));
}

// The comma part after the address that sets the option `name`, as written.
std::string_view OptionPart(std::string_view value, std::string_view name) {
  for (std::size_t index = 1;; ++index) {
    const auto part = PartAt(value, index);
    if (!part)
      return {};
    const std::size_t equals = part->find('=');
    if (equals != std::string_view::npos && TrimBlanks(part->substr(0, equals)) == name)
      return *part;
  }
}

// How a site's options go together, which ParseSiteOptions, reading one part
// at a time, cannot tell. An ordinary site passes whatever it holds.
void CheckDialOptions(const platform::IniEntry& entry, std::string_view address, bool udp,
                      const SiteOptions& options) {
  const auto refuse = [&](std::string_view option, std::string_view why) {
    const std::string part(OptionPart(entry.value, option));
    throw SettingError(
        SettingError::Kind::kOptionsClash, kSitesSection, entry.key, part,
        "Invalid option for site " + entry.key + ": " + part + " (" + std::string(why) + ")");
  };
  if (options.login && !options.dial)
    refuse("login", "only a dial-out site, with dial=PORT, logs in");
  if (SerialPortOf(address)) {
    if (udp) {
      throw SettingError(
          SettingError::Kind::kOptionsClash, kSitesSection, entry.key, "udp",
          "Invalid option for site " + entry.key + ": udp (a serial site is never UDP)");
    }
    if (options.dial)
      refuse("dial", "a serial site is never dialled");
    return;
  }
  for (const std::string_view line : {"baud", "data_bits", "parity", "stop_bits", "flow"}) {
    if (!OptionPart(entry.value, line).empty())
      refuse(line, "only a serial site, serial:PORT, has line settings");
  }
  if (!options.dial)
    return;
  if (udp)
    refuse("dial", "a dial-out site is never UDP");
  // The service connects to this address: a host name would need a look-up,
  // which it never does, and "a.b.c.d" has no address at all.
  if (!IsDottedQuad(address)) {
    refuse("dial", "the address \"" + std::string(address) +
                       "\" is no IPv4 address in digits, such as 10.1.2.3, to connect to");
  }
}

// Why the start refuses the TCP site `number` of `entry`; nothing when it
// takes it. Each TCP site has a socket of its own, numbered as the site.
std::optional<SettingError> TcpRefusal(const platform::IniEntry& entry, std::int16_t number,
                                       const std::vector<SiteEntry>& taken) {
  if (number == 0)
    return SocketRefusal(entry, number,
                         " is the listener; a TCP site needs a number from 1 to 999");
  if (number < 0)
    return SocketRefusal(entry, number,
                         " is out of range; a TCP site needs a number from 1 to 999");
  if (std::any_of(taken.begin(), taken.end(),
                  [&](const SiteEntry& site) { return !site.udp && site.number == number; }))
    return SocketRefusal(entry, number, " exists already");
  // The key text names the socket too: a plain number as a whole.
  try {
    StrictToInt16(entry.key);
  } catch (const RunTimeError& failure) {
    return SettingError::Of(failure, kSection, entry.key, SettingError::Kind::kInvalidKey);
  }
  return std::nullopt;
}

// Why the start refuses the serial site `number` of `entry`: its stream's
// files are the site number's, which no other TCP or serial site may share.
std::optional<SettingError> SerialRefusal(const platform::IniEntry& entry, std::int16_t number,
                                          const std::vector<SiteEntry>& taken) {
  const bool shared = std::any_of(taken.begin(), taken.end(), [&](const SiteEntry& site) {
    return !site.udp && site.number == number;
  });
  if (number >= 1 && !shared && entry.key == std::to_string(number))
    return std::nullopt;
  return SettingError(SettingError::Kind::kInvalidKey, kSection, entry.key, entry.key,
                      "Invalid site for serial port: " + entry.key +
                          " (a serial site needs a number from 1 to 999, written plainly, that "
                          "no other TCP or serial site has)");
}

// The entry as the table keeps it; throws its refusal.
SiteEntry TakenEntry(const platform::IniEntry& entry, std::int16_t siteNumber,
                     const SiteTable& table) {
  const std::string address(*PartAt(entry.value, 0));
  if (const auto stored = table.byAddress.find(address); stored != table.byAddress.end()) {
    throw SettingError(
        SettingError::Kind::kDuplicateAddress, kSection, entry.key, address,
        "Duplicate IP: " + address + " for site " + entry.key + " and " + stored->second);
  }
  if (address.starts_with(kSerialPrefix) && !SerialPortOf(address)) {
    throw SettingError(SettingError::Kind::kInvalidOption, kSection, entry.key, address,
                       "Invalid address for site " + entry.key + ": " + address +
                           " (serial:PORT names the port, such as serial:/dev/ttyS0 or "
                           "serial:COM3)");
  }
  SiteOptions options = ParseSiteOptions(entry.key, entry.value);
  const bool udp = PartAt(entry.value, 1) == "udp";
  CheckDialOptions(entry, address, udp, options);
  if (SerialPortOf(address)) {
    if (auto refusal = SerialRefusal(entry, siteNumber, table.entries))
      throw std::move(*refusal);
  } else if (!udp) {
    if (auto refusal = TcpRefusal(entry, siteNumber, table.entries))
      throw std::move(*refusal);
  }
  return {siteNumber, entry.key,          address,
          udp,        std::move(options), std::string(AfterParts(entry.value, udp ? 2 : 1)),
          entry.line};
}

}  // namespace

void BuildSiteTable(platform::IniReader& reader, SiteTable& table, SiteTableObserver* observer) {
  std::vector<platform::IniEntry> entries;
  try {
    entries = reader.SectionEntries(kSection);
  } catch (const std::exception&) {
    throw SettingError(SettingError::Kind::kMissingSection, kSection, {}, {},
                       "Can't find [Sites] section in config file: " + reader.Path());
  }

  for (const platform::IniEntry& entry : entries) {
    try {
      // Converted before the acceptance test, so a key out of range fails even
      // for an entry that would be skipped.
      std::int16_t siteNumber = 0;
      try {
        siteNumber = RoundToInt16(NumericValue(entry.key));
      } catch (const SettingError&) {
        throw;
      } catch (const RunTimeError& failure) {
        throw SettingError::Of(failure, kSection, entry.key, SettingError::Kind::kInvalidKey);
      }
      if (!LooksLikeAddress(entry.value) || siteNumber >= kFirstRefusedSite) {
        if (observer) {
          observer->Skipped(entry,
                            LooksLikeAddress(entry.value) ? SiteTableObserver::Skip::kNumberTooLarge
                                                          : SiteTableObserver::Skip::kNoAddress,
                            siteNumber);
        }
        continue;
      }
      SiteEntry site = TakenEntry(entry, siteNumber, table);
      table.byAddress.emplace(site.address, entry.key);
      table.maxSite = std::max(table.maxSite, siteNumber);
      table.entries.push_back(std::move(site));
      if (observer)
        observer->Taken(entry, table.entries.back());
    } catch (SettingError& refusal) {
      refusal.AtLine(entry.line);
      if (observer)
        observer->Refused(entry, refusal);
      table.refused.push_back(std::move(refusal));
    }
  }
}

}  // namespace pbx
