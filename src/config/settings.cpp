#include "config/settings.hpp"

#include <string_view>

#include "config/socket_control.hpp"
#include "core/numbers.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = "TCP Server Service";

double ValueOf(platform::IniReader& reader, std::string_view key, std::string_view defaultText) {
  return NumericValue(reader.ReadKey(kSection, key, defaultText));
}

}  // namespace

void ReadSettings(platform::IniReader& reader, Settings& settings, SocketControl& sockets) {
  // Each value is stored before the next key is read, so that a failure leaves
  // the earlier ones applied.
  settings.lngFileInterval = RoundToInt32(ValueOf(reader, "file_interval", "600"));
  // A third of a day.
  settings.lngDisconnectInterval = RoundToInt32(ValueOf(reader, "disconnect_interval", "28800"));

  // The listener and the UDP socket always share one port.
  const std::int32_t port = RoundToInt32(ValueOf(reader, "local_port", "5005"));
  sockets.SetListenerPort(port);
  sockets.SetUdpPort(port);

  settings.strLineEnd = ValueOf(reader, "append_return", "0") != 0 ? "\r\n" : "";
  settings.intMaxCount = RoundToInt16(ValueOf(reader, "max_count", "0"));
}

}  // namespace pbx
