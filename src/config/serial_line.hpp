#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbx {

/// The parity bit of a serial line.
enum class Parity { kNone, kEven, kOdd };

/// How a serial line holds back a sender whose receiver is full.
enum class FlowControl { kNone, kXonXoff, kRtsCts };

/// The settings of a serial line: what the exchange's port sends with. The
/// defaults are the service's when a site leaves a setting out.
struct SerialLine {
  std::uint32_t baud = 9600;
  std::uint8_t dataBits = 8;
  Parity parity = Parity::kNone;
  std::uint8_t stopBits = 1;
  FlowControl flow = FlowControl::kNone;

  bool operator==(const SerialLine&) const = default;
};

/// The least and the most a `baud` option takes; a port may take fewer rates
/// (the rates POSIX names, on Linux), which its opening reports.
inline constexpr std::uint32_t kLeastBaud = 50;
inline constexpr std::uint32_t kMostBaud = 4000000;

/// The address text of a serial site begins with this: `serial:/dev/ttyS0`.
inline constexpr std::string_view kSerialPrefix = "serial:";

/// The port a site's address names, when it is a serial site's
/// (`serial:PORT`, PORT not empty once trimmed); nothing for a network
/// site's address. Never throws.
std::optional<std::string_view> SerialPortOf(std::string_view address) noexcept;

/// "none", "even", "odd".
std::string_view ParityName(Parity parity) noexcept;
/// "none", "xonxoff", "rtscts".
std::string_view FlowName(FlowControl flow) noexcept;

/// The names as options write them, blanks around them ignored; nothing for
/// any other text. Never throw.
std::optional<Parity> ParseParity(std::string_view text) noexcept;
std::optional<FlowControl> ParseFlow(std::string_view text) noexcept;

/// The line as people write it: "9600 8N1", then ", flow xonxoff" unless flow
/// is none: "1200 7E1", "19200 8N2, flow rtscts".
std::string LineText(const SerialLine& line);

}  // namespace pbx
