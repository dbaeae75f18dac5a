#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/framing.hpp"
#include "config/setting_table.hpp"

namespace pbx {

namespace platform {
class IniReader;
}

/// Every key of kSettingsSection that the service reads, in the order it
/// reads them (the setting table's), so that a check of a settings file can
/// name the others (a mistyped key is no error at start).
std::span<const std::string_view> SettingsKeys();

/// The default text that tells a key absent from kSettingsSection from an
/// empty one: no value read from a file holds a line end.
inline constexpr std::string_view kAbsentKey = "\n";

/// The whole number of the kWholeNumber key `row` of kSettingsSection, as the
/// keys beyond the five classic ones write seconds and counts (ParseSeconds);
/// the table's default when the key is absent or empty. Throws SettingError
/// kInvalidValue 512 "Invalid value for <key>: <text>" for any other text and
/// for a number below the table's least, and the reader's own failures.
std::int32_t ReadSecondsSetting(platform::IniReader& reader, const SettingRow& row);

/// The settings of the section "TCP Server Service".
struct Settings {
  /// Seconds (timer ticks) between rotations; 0 or less: no timed rotation.
  std::int32_t fileInterval = 0;
  /// Seconds (timer ticks) between forced disconnects; 0 or less: none.
  std::int32_t disconnectInterval = 0;
  /// The port of the listener and of the UDP socket alike, 1 to 65535.
  std::uint16_t localPort = 0;
  /// Written after each chunk: CR LF or nothing.
  std::string lineEnd;
  /// Chunks between count-driven rotations; 0 or less: none.
  std::int16_t maxCount = 0;
  /// `framing` and `lowercase` (ReadFramingSettings): what a site without its
  /// own options gets.
  SiteFraming framing{};
};

/// Reads the five keys in their order into `settings`. Throws SettingError
/// kInvalidValue naming the key, with the number and text a socket or a
/// conversion gives (an overflow; a port outside 0 to 65535, 380 "Invalid port
/// number: ..."; a `local_port` whose value reads as 0, 380 "Invalid
/// local_port: '<text>' ..."), and the reader's own failures; the keys read
/// before the failure keep their new values, the later ones are not read.
void ReadSettings(platform::IniReader& reader, Settings& settings);

}  // namespace pbx
