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
class SocketControl;

/// Every key of kSettingsSection that the service reads, in the order it
/// reads them (the setting table's), so that a check of a settings file can
/// name the others (a mistyped key is no error at start).
std::span<const std::string_view> SettingsKeys();

/// The default text that tells a key absent from kSettingsSection from an
/// empty one: no value read from a file holds a line end.
inline constexpr std::string_view kAbsentKey = "\n";

/// The whole number of the kWholeNumber key `row` of kSettingsSection, as the
/// keys beyond the five classic ones write seconds and counts (ParseSeconds);
/// the table's default when the key is absent or empty. Throws RunTimeError
/// 512 "Invalid value for <key>: <text>" for any other text and for a number
/// below the table's least, and the reader's own failures.
std::int32_t ReadSecondsSetting(platform::IniReader& reader, const SettingRow& row);

/// The settings of the section "TCP Server Service".
struct Settings {
  /// Seconds (timer ticks) between rotations; 0 or less: no timed rotation.
  std::int32_t fileInterval = 0;
  /// Seconds (timer ticks) between forced disconnects; 0 or less: none.
  std::int32_t disconnectInterval = 0;
  /// Written after each chunk: CR LF or nothing.
  std::string lineEnd;
  /// Chunks between count-driven rotations; 0 or less: none.
  std::int16_t maxCount = 0;
  /// `framing` and `lowercase` (ReadFramingSettings): what a site without its
  /// own options gets.
  SiteFraming framing{};
};

/// Reads the five keys in their order into `settings`, setting the port on the
/// listener and then on the UDP socket as soon as it is read. Throws
/// RunTimeError (overflow, a failing reader, a port the sockets refuse, and a
/// `local_port` whose value reads as 0, which no socket sees: 380, "Invalid
/// local_port: '<text>' ..."); the keys read before the failure keep their new
/// values, the later ones are not read.
void ReadSettings(platform::IniReader& reader, Settings& settings, SocketControl& sockets);

}  // namespace pbx
