/*
 * Reads the gatherer's section into a GatherSettings, starting from the defaults and replacing
 * those whose key holds text. A value that does not fit is thrown as a SettingError naming its
 * key, which ends the reading. ReadGatherSection runs this as a callback of ReadNatsSection, whose
 * result carries the settings or the refusals.
 */
#include "config/gather_settings.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "config/forward_settings.hpp"
#include "config/nats_settings.hpp"
#include "config/setting_error.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = kGatherSection;

SettingError Invalid(std::string_view key, std::string_view why) {
  return InvalidNatsKey(kSection, key, why);
}

std::string Token(std::string_view key, std::string_view text) {
  return NatsToken(kSection, key, text);
}

GatherSettings ReadGatherValues(platform::IniReader& reader, std::string_view hostName,
                                const SecretLookup& secrets) {
  // Trimming here once for every key makes a key of blanks only count as empty, so it keeps its
  // default.
  const auto read = [&](std::string_view key) {
    return std::string(TrimBlanksAndReturns(reader.ReadKey(kSection, key, "")));
  };
  GatherSettings gather;
  gather.servers = NatsServers(kSection, read("nats_servers"));
  if (auto text = read("stream"); !text.empty())
    gather.stream = Token("stream", text);
  if (auto text = read("subjects"); !text.empty()) {
    // Blanks at the ends are gone by now, so this finds only inner ones, as in "a b".
    if (text.find_first_of(" \t") != std::string::npos)
      throw Invalid("subjects", "'" + text + "' holds blanks");
    gather.subjects = text;
  }
  std::string consumer = read("consumer");
  if (consumer.empty()) {
    // "node3.example.org" gives "gather-node3"; a name without a dot is used whole.
    consumer = "gather-" + std::string(hostName.substr(0, hostName.find('.')));
    if (!IsSubjectToken(consumer))
      throw Invalid("consumer", "the host name '" + std::string(hostName) +
                                    "' makes no consumer name: set consumer");
  }
  // A derived name has passed this test already; for a written one it is the only check.
  gather.consumer = Token("consumer", consumer);
  gather.folder = read("folder");
  if (!gather.folder.empty() && !std::filesystem::path(gather.folder).is_absolute())
    throw Invalid("folder", "'" + gather.folder + "' is no absolute path");
  if (auto text = read("start"); !text.empty()) {
    if (!EqualIgnoringAsciiCase(text, "all") && !EqualIgnoringAsciiCase(text, "new"))
      throw Invalid("start", "'" + text + "' is neither all nor new");
    // The text is known to be one of the two words here, so anything but "all" means new.
    gather.startAll = EqualIgnoringAsciiCase(text, "all");
  }
  if (auto text = read("gap_timeout"); !text.empty()) {
    std::int64_t seconds = 0;
    // from_chars stops at the first character that is no digit and still reports success: "90s"
    // gives 90 with end at the "s". Only the comparison of end with the text's end refuses it. A
    // number too large for 64 bits comes back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The bounds come from the setting table, so a change of the range belongs there; both ends
    // are included.
    const SettingRow& row = SettingOf(kSection, "gap_timeout");
    if (error != std::errc{} || end != text.data() + text.size() || seconds < row.least ||
        seconds > row.most) {
      throw Invalid("gap_timeout", "'" + text + "' is no whole number of seconds from 1");
    }
    gather.gapTimeout = std::chrono::seconds(seconds);
  }
  // Read last, so a refused login shows up only once the keys above are accepted. It needs the
  // servers for its tls_ca rule.
  gather.login = ReadNatsLogin(kSection, read, gather.servers, secrets);
  return gather;
}

}  // namespace

GatherReading ReadGatherSection(platform::IniReader& reader, std::string_view hostName,
                                const SecretLookup& secrets) {
  // A missing section leaves gathering off.
  return ReadNatsSection<GatherSettings>(
      reader, kSection, [&] { return ReadGatherValues(reader, hostName, secrets); });
}

}  // namespace pbx
