/*
 * Turns the text of a site entry into typed options, stopping at the first part it cannot accept.
 * ParseSiteOptions walks the comma parts from left to right and hands each number to ParseSeconds,
 * whatever its unit, then applies the option's own range. Failures leave through Refuse, so a
 * caller gets either a complete SiteOptions or an exception. The functions share no state, and
 * IsDottedQuad stands apart from the option parsing.
 */
#include "config/site_options.hpp"

#include <limits>
#include <string>

#include "config/setting_error.hpp"
#include "config/setting_table.hpp"
#include "core/text.hpp"

namespace pbx {
namespace {

constexpr std::int32_t kMostPort = 65535;

// `what` both selects the error kind and begins the message. `part` is reported untrimmed, as the
// entry has it.
[[noreturn]] void Refuse(std::string_view what, std::string_view key, std::string_view part) {
  throw SettingError(
      what == "Unknown" ? SettingError::Kind::kUnknownOption : SettingError::Kind::kInvalidOption,
      kSitesSection, key, std::string(part),
      std::string(what) + " option for site " + std::string(key) + ": " + std::string(part));
}

}  // namespace

std::optional<std::int32_t> ParseSeconds(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty())
    return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the text is:
    // 2147483647 passes, 2147483648 is refused.
    if (value > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

bool IsDottedQuad(std::string_view text) noexcept {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    // Without a further full stop `dot` is npos, and substr then yields the whole rest as the last
    // part.
    const std::string_view part = text.substr(0, dot);
    // The limit of three digits also keeps `value` at 999 or less. A trailing full stop, as in
    // "1.2.3.", fails here on its empty last part.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0'))
      return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9')
        return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4)
      return false;
    if (dot == std::string_view::npos)
      return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

SiteOptions ParseSiteOptions(std::string_view key, std::string_view value) {
  SiteOptions options;
  std::size_t comma = value.find(',');
  while (comma != std::string_view::npos) {
    value.remove_prefix(comma + 1);
    comma = value.find(',');
    const std::string_view part = value.substr(0, comma);
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string_view name = TrimBlanks(part.substr(0, equals));
    // Only the first "=" separates, so "login=a=b" gives the value "a=b".
    const std::string_view text = part.substr(equals + 1);
    if (name == "silence") {
      const auto seconds = ParseSeconds(text);
      // Tests whether the option is present, not its value, so a second `silence` is refused even
      // after "silence=0".
      if (!seconds || options.silence)
        Refuse("Invalid", key, part);
      options.silence = seconds;
    } else if (name == "framing") {
      const auto framing = ParseFraming(text);
      if (!framing || options.framing)
        Refuse("Invalid", key, part);
      options.framing = framing;
    } else if (name == "lowercase") {
      const auto lowercase = ParseLowercase(text);
      if (!lowercase || options.lowercase)
        Refuse("Invalid", key, part);
      options.lowercase = lowercase;
    } else if (name == "dial") {
      const auto port = ParseSeconds(text);
      // The range test must precede the cast below, which would otherwise cut a larger number to
      // 16 bits.
      if (!port || *port < 1 || *port > kMostPort || options.dial)
        Refuse("Invalid", key, part);
      options.dial = static_cast<std::uint16_t>(*port);
    } else if (name == "login") {
      const std::string_view login = TrimBlanks(text);
      if (login.empty() || options.login)
        Refuse("Invalid", key, part);
      options.login = std::string(login);
    } else if (name == "baud") {
      const auto baud = ParseSeconds(text);
      if (!baud || *baud < static_cast<std::int32_t>(kLeastBaud) ||
          *baud > static_cast<std::int32_t>(kMostBaud) || options.baud)
        Refuse("Invalid", key, part);
      options.baud = static_cast<std::uint32_t>(*baud);
    } else if (name == "data_bits") {
      const auto bits = ParseSeconds(text);
      if (!bits || (*bits != 7 && *bits != 8) || options.dataBits)
        Refuse("Invalid", key, part);
      options.dataBits = static_cast<std::uint8_t>(*bits);
    } else if (name == "parity") {
      const auto parity = ParseParity(text);
      if (!parity || options.parity)
        Refuse("Invalid", key, part);
      options.parity = parity;
    } else if (name == "stop_bits") {
      const auto bits = ParseSeconds(text);
      if (!bits || (*bits != 1 && *bits != 2) || options.stopBits)
        Refuse("Invalid", key, part);
      options.stopBits = static_cast<std::uint8_t>(*bits);
    } else if (name == "flow") {
      const auto flow = ParseFlow(text);
      if (!flow || options.flow)
        Refuse("Invalid", key, part);
      options.flow = flow;
    } else {
      // An empty name, as in "=5", ends here too.
      Refuse("Unknown", key, part);
    }
  }
  return options;
}

}  // namespace pbx
