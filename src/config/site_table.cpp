#include "config/site_table.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/setting_error.hpp"
#include "core/numbers.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "intake/socket_control.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = kSitesSection;
constexpr std::int16_t kFirstRefusedSite = 1000;

// The pattern "*.*.*.*": any text that holds at least three full stops.
bool LooksLikeAddress(std::string_view value) {
  return std::count(value.begin(), value.end(), '.') >= 3;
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

}  // namespace

void BuildSiteTable(platform::IniReader& reader, SiteTable& table, SocketControl& sockets,
                    SiteTableObserver* observer) {
  std::vector<platform::IniEntry> entries;
  try {
    entries = reader.SectionEntries(kSection);
  } catch (const std::exception&) {
    throw SystemError("Can't find [Sites] section in config file: " + reader.Path());
  }

  const std::size_t count = entries.size();
  for (std::size_t position = 0; position < count; ++position) {
    const platform::IniEntry& entry = entries[position];
    if (observer)
      observer->Visiting(entry);
    // Converted before the acceptance test, so a key out of range fails even
    // for an entry that would be skipped.
    const std::int16_t siteNumber = RoundToInt16(NumericValue(entry.key));
    if (!LooksLikeAddress(entry.value) || siteNumber >= kFirstRefusedSite) {
      if (observer) {
        observer->Skipped(entry,
                          LooksLikeAddress(entry.value) ? SiteTableObserver::Skip::kNumberTooLarge
                                                        : SiteTableObserver::Skip::kNoAddress,
                          siteNumber);
      }
      continue;
    }

    const std::string address(*PartAt(entry.value, 0));
    if (const auto stored = table.byAddress.find(address); stored != table.byAddress.end()) {
      throw SettingError(
          SettingError::Kind::kDuplicateAddress, kSection, entry.key, address,
          "Duplicate IP: " + address + " for site " + entry.key + " and " + stored->second);
    }
    SiteOptions options = ParseSiteOptions(entry.key, entry.value);
    const bool udp = PartAt(entry.value, 1) == "udp";
    CheckDialOptions(entry, address, udp, options);
    table.byAddress.emplace(address, entry.key);

    if (!udp) {
      sockets.CreateElement(siteNumber);
      // The key text names the element under the strict conversion; for a plain
      // integer key that is the element just created.
      sockets.SetTag(StrictToInt16(entry.key), entry.key);
    }
    table.maxSite = std::max(table.maxSite, siteNumber);
    table.entries.push_back({siteNumber, entry.key, address, udp, std::move(options),
                             std::string(AfterParts(entry.value, udp ? 2 : 1))});
    if (observer)
      observer->Taken(entry, table.entries.back());
  }
}

}  // namespace pbx
