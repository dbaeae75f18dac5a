#include "config/settings.hpp"

#include <array>
#include <string>
#include <string_view>

#include "config/site_options.hpp"
#include "core/numbers.hpp"
#include "core/run_time_error.hpp"
#include "intake/socket_control.hpp"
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

// Port 0 would let the system pick a different free port for the listener and
// the UDP socket, and no exchange could reach either: the start must fail.
std::int32_t LocalPort(platform::IniReader& reader) {
  const std::string text =
      reader.ReadKey(kSection, "local_port", SettingOf(kSection, "local_port").defaultText);
  const std::int32_t port = RoundToInt32(NumericValue(text));
  if (port == 0) {
    throw RunTimeError(RunTimeError::kInvalidProperty,
                       "Invalid local_port: '" + text + "' (the port must lie within 1 to 65535)");
  }
  return port;
}

}  // namespace

std::int32_t ReadSecondsSetting(platform::IniReader& reader, const SettingRow& row) {
  const std::string text = reader.ReadKey(kSection, row.name, kAbsentKey);
  if (text == kAbsentKey || text.find_first_not_of(" \t") == std::string::npos)
    return DefaultNumber(row);
  const auto seconds = ParseSeconds(text);
  if (!seconds || *seconds < row.least)
    throw SystemError("Invalid value for " + std::string(row.name) + ": " + text);
  return *seconds;
}

std::span<const std::string_view> SettingsKeys() {
  return kKeys;
}

void ReadSettings(platform::IniReader& reader, Settings& settings, SocketControl& sockets) {
  // Each value is stored before the next key is read, so that a failure leaves
  // the earlier ones applied.
  settings.fileInterval = RoundToInt32(ValueOf(reader, "file_interval"));
  settings.disconnectInterval = RoundToInt32(ValueOf(reader, "disconnect_interval"));

  // The listener and the UDP socket always share one port.
  const std::int32_t port = LocalPort(reader);
  sockets.SetListenerPort(port);
  sockets.SetUdpPort(port);

  settings.lineEnd = ValueOf(reader, "append_return") != 0 ? "\r\n" : "";
  settings.maxCount = RoundToInt16(ValueOf(reader, "max_count"));
}

}  // namespace pbx
