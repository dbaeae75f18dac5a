#include "config/settings.hpp"

#include <array>
#include <string>
#include <string_view>

#include "config/local_port.hpp"
#include "config/setting_error.hpp"
#include "config/site_options.hpp"
#include "core/numbers.hpp"
#include "core/run_time_error.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = kSettingsSection;

constexpr auto kKeys = [] {
  std::array<std::string_view, KeyCount(kSection)> keys{};
  std::size_t next = 0;
  for (const SettingRow& row : SettingTable()) {
    if (row.section == kSection && row.place == SettingPlace::kKey)
      keys[next++] = row.name;
  }
  return keys;
}();

double ValueOf(platform::IniReader& reader, std::string_view key) {
  return NumericValue(reader.ReadKey(kSection, key, SettingOf(kSection, key).defaultText));
}

// What `convert` makes of `key`, its failure (an overflow) a refusal of the key.
template <typename Convert>
auto Converted(std::string_view key, Convert convert) {
  try {
    return convert();
  } catch (const SettingError&) {
    throw;
  } catch (const RunTimeError& failure) {
    throw SettingError::Of(failure, kSection, key);
  }
}

// Port 0 would let the system pick a different free port for the listener and
// the UDP socket, and no exchange could reach either: the start must fail.
std::uint16_t LocalPort(platform::IniReader& reader) {
  const std::string text =
      reader.ReadKey(kSection, "local_port", SettingOf(kSection, "local_port").defaultText);
  return Converted("local_port", [&] {
    const std::int32_t port = RoundToInt32(NumericValue(text));
    if (port == 0) {
      throw RunTimeError(RunTimeError::kInvalidProperty, "Invalid local_port: '" + text +
                                                             "' (the port must lie within 1 to "
                                                             "65535)");
    }
    return ValidLocalPort(port);
  });
}

}  // namespace

std::int32_t ReadSecondsSetting(platform::IniReader& reader, const SettingRow& row) {
  const std::string text = reader.ReadKey(kSection, row.name, kAbsentKey);
  if (text == kAbsentKey || text.find_first_not_of(" \t") == std::string::npos)
    return DefaultNumber(row);
  const auto seconds = ParseSeconds(text);
  if (!seconds || *seconds < row.least) {
    throw SettingError(SettingError::Kind::kInvalidValue, kSection, row.name, std::string(row.name),
                       "Invalid value for " + std::string(row.name) + ": " + text);
  }
  return *seconds;
}

std::span<const std::string_view> SettingsKeys() {
  return kKeys;
}

void ReadSettings(platform::IniReader& reader, Settings& settings) {
  // Each value is stored before the next key is read, so that a failure leaves
  // the earlier ones as read.
  const double fileInterval = ValueOf(reader, "file_interval");
  settings.fileInterval = Converted("file_interval", [&] { return RoundToInt32(fileInterval); });
  const double disconnectInterval = ValueOf(reader, "disconnect_interval");
  settings.disconnectInterval =
      Converted("disconnect_interval", [&] { return RoundToInt32(disconnectInterval); });
  settings.localPort = LocalPort(reader);
  settings.lineEnd = ValueOf(reader, "append_return") != 0 ? "\r\n" : "";
  const double maxCount = ValueOf(reader, "max_count");
  settings.maxCount = Converted("max_count", [&] { return RoundToInt16(maxCount); });
}

}  // namespace pbx
