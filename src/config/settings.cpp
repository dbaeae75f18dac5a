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

// Add each new key here as well as where it is read: the five of
// ReadSettings, then those of ReadHealthSettings and ReadFramingSettings, then
// that of ReadDialSettings, in the order they are read.
constexpr std::array<std::string_view, 13> kKeys{
    "file_interval",      "disconnect_interval",    "local_port",  "append_return",
    "max_count",          "silence_interval",       "status_file", "status_interval",
    "keepalive_interval", "finished_files_warning", "framing",     "lowercase",
    "login_timeout",
};

double ValueOf(platform::IniReader& reader, std::string_view key, std::string_view defaultText) {
  return NumericValue(reader.ReadKey(kSection, key, defaultText));
}

// Port 0 would let the system pick a different free port for the listener and
// the UDP socket, and no exchange could reach either: the start must fail.
std::int32_t LocalPort(platform::IniReader& reader) {
  const std::string text = reader.ReadKey(kSection, "local_port", "5005");
  const std::int32_t port = RoundToInt32(NumericValue(text));
  if (port == 0) {
    throw RunTimeError(RunTimeError::kInvalidProperty,
                       "Invalid local_port: '" + text + "' (the port must lie within 1 to 65535)");
  }
  return port;
}

}  // namespace

std::int32_t ReadSecondsSetting(platform::IniReader& reader, std::string_view key,
                                std::int32_t fallback, std::int32_t least) {
  const std::string text = reader.ReadKey(kSection, key, kAbsentKey);
  if (text == kAbsentKey || text.find_first_not_of(" \t") == std::string::npos)
    return fallback;
  const auto seconds = ParseSeconds(text);
  if (!seconds || *seconds < least)
    throw SystemError("Invalid value for " + std::string(key) + ": " + text);
  return *seconds;
}

std::span<const std::string_view> SettingsKeys() {
  return kKeys;
}

void ReadSettings(platform::IniReader& reader, Settings& settings, SocketControl& sockets) {
  // Each value is stored before the next key is read, so that a failure leaves
  // the earlier ones applied.
  settings.lngFileInterval = RoundToInt32(ValueOf(reader, "file_interval", "600"));
  // A third of a day.
  settings.lngDisconnectInterval = RoundToInt32(ValueOf(reader, "disconnect_interval", "28800"));

  // The listener and the UDP socket always share one port.
  const std::int32_t port = LocalPort(reader);
  sockets.SetListenerPort(port);
  sockets.SetUdpPort(port);

  settings.strLineEnd = ValueOf(reader, "append_return", "0") != 0 ? "\r\n" : "";
  settings.intMaxCount = RoundToInt16(ValueOf(reader, "max_count", "0"));
}

}  // namespace pbx
