/*
 * A second, plain way to read the settings and build the site table, for comparison with the real
 * steps. The settings are read and converted one key at a time, so the reads made before a failure
 * are part of the result. The site table takes the whole [Sites] section at once and then treats
 * each entry alone: split at commas, parse the options, check them against the address, then store
 * the entry or record a refusal. The order of the checks decides which error an entry with several
 * faults gets, so moving one changes the outcome.
 */
#include "config_reference.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "config/serial_line.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/numbers.hpp"
#include "core/run_time_error.hpp"
#include "platform/ini_reader.hpp"

namespace pbx::fuzz {
namespace {

constexpr std::string_view kSettingsSection = "TCP Server Service";

// The default is a text because it passes through the same conversion as a value from the file.
double Value(platform::IniReader& reader, std::string_view key, std::string_view defaultText) {
  return NumericValue(reader.ReadKey(kSettingsSection, key, defaultText));
}

// The comma-separated parts of `value`; an empty text is one empty part.
std::vector<std::string> Parts(const std::string& value) {
  // Starting with one empty part keeps back() valid from the first character on. "a,,b," gives
  // "a", "", "b" and "".
  std::vector<std::string> parts(1);
  for (const char c : value) {
    if (c == ',') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// `text` without the spaces and tabs at its ends.
std::string Trimmed(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t'))
    ++first;
  // Stopping at first makes a text of nothing but blanks come out empty, not with a negative
  // length.
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t'))
    --last;
  return text.substr(first, last - first);
}

// The options of an entry: every part after the first that holds "=".
SiteOptions Options(const std::string& key, const std::vector<std::string>& parts) {
  SiteOptions options;
  // Part 0 is the address, so an "=" in it never counts as an option.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const std::size_t equals = part.find('=');
    // A part without "=", such as "udp" or a free remark, is passed over without an error.
    if (equals == std::string::npos)
      continue;
    const std::string name = Trimmed(part.substr(0, equals));
    // The split is at the first "=", so "login=a=b" sets the login "a=b".
    const std::string value = Trimmed(part.substr(equals + 1));
    if (name == "framing") {
      // A repeated option is refused rather than allowed to replace the first one.
      if ((value != "chunk" && value != "line") || options.framing)
        throw SystemError("Invalid option for site " + key + ": " + part);
      options.framing = value == "line" ? Framing::kLine : Framing::kChunk;
      continue;
    }
    if (name == "lowercase") {
      if ((value != "0" && value != "1") || options.lowercase)
        throw SystemError("Invalid option for site " + key + ": " + part);
      options.lowercase = value == "1";
      continue;
    }
    if (name == "login") {
      if (value.empty() || options.login)
        throw SystemError("Invalid option for site " + key + ": " + part);
      options.login = value;
      continue;
    }
    if (name == "parity") {
      const auto parity = ParseParity(value);
      if (!parity || options.parity)
        throw SystemError("Invalid option for site " + key + ": " + part);
      options.parity = parity;
      continue;
    }
    if (name == "flow") {
      const auto flow = ParseFlow(value);
      if (!flow || options.flow)
        throw SystemError("Invalid option for site " + key + ": " + part);
      options.flow = flow;
      continue;
    }
    if (name == "baud" || name == "data_bits" || name == "stop_bits") {
      // At most ten digits are accepted, which std::stoll can always hold. Signs, inner blanks and
      // letters give -1, which lies outside all the ranges below; leading zeros do no harm, so
      // "0008" is 8.
      const bool digits =
          !value.empty() && value.size() <= 10 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const long long number = digits ? std::stoll(value) : -1;
      if (name == "baud") {
        if (number < 50 || number > 4000000 || options.baud)
          throw SystemError("Invalid option for site " + key + ": " + part);
        options.baud = static_cast<std::uint32_t>(number);
      } else if (name == "data_bits") {
        if ((number != 7 && number != 8) || options.dataBits)
          throw SystemError("Invalid option for site " + key + ": " + part);
        options.dataBits = static_cast<std::uint8_t>(number);
      } else {
        if ((number != 1 && number != 2) || options.stopBits)
          throw SystemError("Invalid option for site " + key + ": " + part);
        options.stopBits = static_cast<std::uint8_t>(number);
      }
      continue;
    }
    // Names are compared exactly, so "Dial=5005" ends here as unknown. Past this point the name is
    // either silence or dial.
    if (name != "silence" && name != "dial")
      throw SystemError("Unknown option for site " + key + ": " + part);
    const std::string digits = Trimmed(part.substr(equals + 1));
    const bool plain =
        !digits.empty() && digits.size() <= 10 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (name == "dial") {
      // plain must be tested first, because std::stoll throws its own kind of exception on an
      // empty text, which the caller's catch would not take.
      if (!plain || std::stoll(digits) < 1 || std::stoll(digits) > 65535 || options.dial)
        throw SystemError("Invalid option for site " + key + ": " + part);
      options.dial = static_cast<std::uint16_t>(std::stoll(digits));
      continue;
    }
    // Ten digits can exceed 32 bits, so the limit is tested before the cast; 4294967296 would
    // otherwise become 0. A silence of 0 is allowed.
    if (!plain || std::stoll(digits) > 2147483647 || options.silence)
      throw SystemError("Invalid option for site " + key + ": " + part);
    options.silence = static_cast<std::int32_t>(std::stoll(digits));
  }
  return options;
}

// Four numbers from 0 to 255, without leading zeros, joined by full stops.
bool IsIpv4InDigits(const std::string& address) {
  // Two full stops in a row leave an empty number, which the test below refuses.
  std::vector<std::string> numbers(1);
  for (const char c : address) {
    if (c == '.') {
      numbers.emplace_back();
    } else {
      numbers.back() += c;
    }
  }
  if (numbers.size() != 4)
    return false;
  return std::all_of(numbers.begin(), numbers.end(), [](const std::string& number) {
    const bool digits =
        !number.empty() && number.size() <= 3 &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    // "0" passes, while "010" and "256" do not. The limit of three digits above keeps std::stoi
    // within range.
    return digits && (number.size() == 1 || number[0] != '0') && std::stoi(number) <= 255;
  });
}

// The part that sets the option `name`.
std::string PartOf(const std::vector<std::string>& parts, const std::string& name) {
  // Returns the part as written, blanks included, for use in messages. A part that is found holds
  // at least "=", so an empty result can only mean that the option is not set.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t equals = parts[i].find('=');
    if (equals != std::string::npos && Trimmed(parts[i].substr(0, equals)) == name)
      return parts[i];
  }
  return {};
}

// "serial:PORT" with a port that is not blank.
bool IsSerial(const std::string& address) {
  // 7 is the length of "serial:". With only blanks after it the address is not serial, and the
  // caller refuses it before it gets as far as the option checks.
  return address.rfind("serial:", 0) == 0 && !Trimmed(address.substr(7)).empty();
}

// A dial-out site is TCP, to an address in digits; only it logs in.
void CheckDialOptions(const std::string& key, const std::vector<std::string>& parts, bool udp,
                      const SiteOptions& options) {
  // Always throws, so the first rule broken is the one reported.
  const auto refuse = [&](const std::string& name, const std::string& why) {
    throw SystemError("Invalid option for site " + key + ": " + PartOf(parts, name) + " (" + why +
                      ")");
  };
  // Tested before the address kind: a serial site with a login but no dial gets this message, not
  // one about serial ports.
  if (options.login && !options.dial)
    refuse("login", "only a dial-out site, with dial=PORT, logs in");
  if (IsSerial(parts[0])) {
    if (udp)
      throw SystemError("Invalid option for site " + key + ": udp (a serial site is never UDP)");
    if (options.dial)
      refuse("dial", "a serial site is never dialled");
    // Leaves before the loop below, since line settings are allowed on a serial site.
    return;
  }
  // Goes by this list and not by the order in the entry: "flow" written ahead of "baud" still
  // names baud in the message.
  for (const char* line : {"baud", "data_bits", "parity", "stop_bits", "flow"}) {
    if (!PartOf(parts, line).empty())
      refuse(line, "only a serial site, serial:PORT, has line settings");
  }
  if (options.dial && udp)
    refuse("dial", "a dial-out site is never UDP");
  // Host names are refused here for dial-out sites only; the address of any other site is not
  // examined at this point.
  if (options.dial && !IsIpv4InDigits(parts[0])) {
    refuse("dial", "the address \"" + parts[0] +
                       "\" is no IPv4 address in digits, such as 10.1.2.3, to connect to");
  }
}

}  // namespace

// Fields are stored as they are read. If a later one fails, the earlier ones keep their new values
// and the rest keep what the caller had in them.
void ReferenceReadSettings(platform::IniReader& reader, Settings& settings) {
  settings.fileInterval = RoundToInt32(Value(reader, "file_interval", "600"));
  settings.disconnectInterval = RoundToInt32(Value(reader, "disconnect_interval", "28800"));
  const std::int32_t port = RoundToInt32(Value(reader, "local_port", "5005"));
  // The range is tested before the cast to 16 bits, which would turn 65541 into port 5.
  if (port < 1 || port > 65535)
    throw RunTimeError(RunTimeError::kInvalidProperty, "port " + std::to_string(port));
  settings.localPort = static_cast<std::uint16_t>(port);
  // Any number other than 0 turns the line end on, negative ones included.
  settings.lineEnd = Value(reader, "append_return", "0") != 0 ? "\r\n" : "";
  settings.maxCount = RoundToInt16(Value(reader, "max_count", "0"));
}

void ReferenceBuildSiteTable(platform::IniReader& reader, SiteTable& table,
                             std::vector<ReferenceRefusal>& refused) {
  std::vector<platform::IniEntry> entries;
  try {
    entries = reader.SectionEntries("Sites");
  } catch (const RunTimeError&) {
    // Whatever kept the section from being read, the caller gets this one message. It ends the
    // whole step, unlike the errors of single entries below.
    throw SystemError("Can't find [Sites] section in config file: " + reader.Path());
  }
  for (const platform::IniEntry& entry : entries) {
    // The try is inside the loop so that a bad entry is recorded and the next one still gets its
    // turn.
    try {
      // The key is converted before the value is looked at, so an error raised here refuses the
      // line even if its value would have been passed over below.
      const std::int16_t site = RoundToInt16(NumericValue(entry.key));
      // "*.*.*.*": at least three full stops anywhere.
      const bool looksSerial = entry.value.rfind("serial:", 0) == 0;
      // Such lines are skipped without a refusal. The full stops are counted over the whole value,
      // options included, so "host,login=a.b.c.d" gets past this test.
      if ((std::count(entry.value.begin(), entry.value.end(), '.') < 3 && !looksSerial) ||
          site >= 1000)
        continue;
      const std::vector<std::string> parts = Parts(entry.value);
      const std::string& address = parts[0];
      const auto known = table.byAddress.find(address);
      // Only stored entries are in the map, so the address of a refused entry is free for a later
      // one. The texts must match exactly, blanks included.
      if (known != table.byAddress.end()) {
        throw SystemError("Duplicate IP: " + address + " for site " + entry.key + " and " +
                          known->second);
      }
      if (address.rfind("serial:", 0) == 0 && !IsSerial(address))
        throw SystemError("Invalid address for site " + entry.key + ": " + address +
                          " (serial:PORT names the port, such as serial:/dev/ttyS0 or "
                          "serial:COM3)");
      const SiteOptions options = Options(entry.key, parts);
      // Only the second part counts, and only when it is exactly "udp": with a blank before it, or
      // in third place, the site is TCP.
      const bool udp = parts.size() >= 2 && parts[1] == "udp";
      CheckDialOptions(entry.key, parts, udp, options);
      // UDP entries are left out, so they may share a number with one another or with a TCP site.
      const bool shared =
          std::any_of(table.entries.begin(), table.entries.end(),
                      [&](const SiteEntry& e) { return !e.udp && e.number == site; });
      if (IsSerial(address)) {
        // Comparing the key with the number written back refuses forms such as "007", which could
        // otherwise name the same site.
        if (site < 1 || shared || entry.key != std::to_string(site))
          throw SystemError("Invalid site for serial port: " + entry.key +
                            " (a serial site needs a number from 1 to 999, written plainly, that "
                            "no other TCP or serial site has)");
      } else if (!udp) {
        // One socket per TCP site, numbered 1 to 999, named by the key.
        if (site < 1 || shared)
          throw RunTimeError(RunTimeError::kSubscriptOutOfRange, "socket " + std::to_string(site));
        // The result is dropped; the call is there for the error it may raise, which refuses the
        // entry before anything is stored.
        StrictToInt16(entry.key);
      }
      // Storing comes after the last check, so a refused entry leaves the map, maxSite and the
      // entries as they were.
      table.byAddress[address] = entry.key;
      table.maxSite = std::max(table.maxSite, site);
      table.entries.push_back({site, entry.key, address, udp, options});
    } catch (const RunTimeError& e) {
      refused.push_back({entry.line, e.Number(), std::string(e.Description())});
    }
  }
}

}  // namespace pbx::fuzz
