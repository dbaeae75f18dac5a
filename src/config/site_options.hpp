#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/framing.hpp"
#include "config/serial_line.hpp"

namespace pbx {

/// The options of one site, written after its address (and after "udp") as
/// comma parts "name=value": `12=10.1.2.3,silence=1800`.
struct SiteOptions {
  /// `silence`: seconds without data after which the site is reported silent;
  /// 0 turns the warning off for this site. None: the service-wide
  /// `silence_interval` holds.
  std::optional<std::int32_t> silence;
  /// `framing`: "chunk" or "line". None: the service-wide `framing` holds.
  std::optional<Framing> framing{};
  /// `lowercase`: 1 or 0. None: the service-wide `lowercase` holds.
  std::optional<bool> lowercase{};
  /// `dial`: the TCP port, 1 to 65535, of the exchange at the site's address,
  /// which the service connects to instead of waiting for the exchange to
  /// connect. None: an ordinary site.
  std::optional<std::uint16_t> dial{};
  /// `login`: the NAME of the section "Login NAME" whose steps open each link
  /// of a dial-out site. None: the link carries data from its first byte.
  std::optional<std::string> login{};
  /// The line settings of a serial site (`serial:PORT`): `baud` (a whole
  /// number from kLeastBaud to kMostBaud), `data_bits` (7 or 8), `parity`
  /// (none, even, odd), `stop_bits` (1 or 2), `flow` (none, xonxoff, rtscts).
  /// None: SerialLine's default.
  std::optional<std::uint32_t> baud{};
  std::optional<std::uint8_t> dataBits{};
  std::optional<Parity> parity{};
  std::optional<std::uint8_t> stopBits{};
  std::optional<FlowControl> flow{};

  /// The site's framing, where `global` fills in what the site leaves open
  /// (and gives finishOnClose, which no site option sets).
  SiteFraming FramingWithin(const SiteFraming& global) const noexcept {
    return {framing.value_or(global.framing), lowercase.value_or(global.lowercase),
            global.finishOnClose};
  }

  /// The serial line these options give, the defaults filling in the rest.
  SerialLine Line() const noexcept {
    const SerialLine defaults;
    return {baud.value_or(defaults.baud), dataBits.value_or(defaults.dataBits),
            parity.value_or(defaults.parity), stopBits.value_or(defaults.stopBits),
            flow.value_or(defaults.flow)};
  }
  /// Whether any line setting is written: only a serial site takes them.
  bool SetsLine() const noexcept { return baud || dataBits || parity || stopBits || flow; }

  bool operator==(const SiteOptions&) const = default;
};

/// The options in the value text of a site entry. The first comma part (the
/// address) is never an option, nor is a part without "=" ("udp", "tcp", an
/// empty part): those read as they always have. Blanks around a name and a
/// value are ignored; names are compared exactly. `dial` takes a plain decimal
/// port from 1 to 65535, `login` any text that is not empty once trimmed (it
/// holds no comma); the line settings what SiteOptions says of each. Throws SettingError 512
/// (kUnknownOption, kInvalidOption, the part as its Subject()): "Unknown option for site " + key +
/// ": " + part for a name it does not know, "Invalid option for site " + key +
/// ": " + part for a malformed value or an option given twice. How options go
/// together (`login` needs `dial`, line settings need a serial site, ...) is the site table's rule,
/// not this parser's.
SiteOptions ParseSiteOptions(std::string_view key, std::string_view value);

/// Whether `text` is an IPv4 address as the system writes one: four decimal
/// numbers from 0 to 255 joined by full stops, without leading zeros, signs or
/// blanks. Never throws.
bool IsDottedQuad(std::string_view text) noexcept;

/// A count of seconds as the settings beyond the five classic keys write it: a
/// plain decimal integer, 0 to 2147483647, blanks around it ignored. Nothing
/// for any other text. Never throws.
std::optional<std::int32_t> ParseSeconds(std::string_view text);

}  // namespace pbx
