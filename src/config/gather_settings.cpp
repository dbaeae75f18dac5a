#include "config/gather_settings.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "config/forward_settings.hpp"
#include "config/setting_error.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = kGatherSection;

SettingError Invalid(std::string_view key, std::string_view why) {
  return SettingError(SettingError::Kind::kInvalidValue, kSection, key, std::string(key),
                      "Invalid " + std::string(key) + " in [Gather]: " + std::string(why));
}

std::vector<std::string> ServerList(std::string_view text) {
  std::vector<std::string> servers;
  if (TrimBlanksAndReturns(text).empty())
    throw Invalid("nats_servers", "give one or more nats:// or tls:// URLs, comma-separated");
  while (true) {
    const auto comma = text.find(',');
    const std::string_view url = TrimBlanksAndReturns(text.substr(0, comma));
    const bool known = url.starts_with("nats://") || url.starts_with("tls://");
    if (!known || url.find_first_of(" \t") != std::string_view::npos ||
        url.size() == url.find("//") + 2) {
      throw Invalid("nats_servers",
                    "'" + std::string(url) + "' is no nats://host:port or tls://host:port URL");
    }
    if (url.find('@') != std::string_view::npos)
      throw Invalid("nats_servers", "a URL with a login: give user and password={secret:NAME}");
    servers.emplace_back(url);
    if (comma == std::string_view::npos)
      return servers;
    text.remove_prefix(comma + 1);
  }
}

std::string Token(std::string_view key, std::string_view text) {
  if (!IsSubjectToken(text))
    throw Invalid(
        key, "'" + std::string(text) + "' is not one subject token (no dots, '*', '>' or blanks)");
  return std::string(text);
}

std::string SecretValue(std::string_view key, std::string_view text, const SecretLookup& secrets) {
  const auto name = SecretName(text);
  if (!name)
    throw Invalid(key, "write {secret:NAME} and put NAME=value in pbxcollector.secrets");
  std::optional<std::string> value;
  try {
    value = LookUpSecret(secrets, *name);
  } catch (const SettingError&) {
    throw;
  } catch (const RunTimeError& failure) {
    throw SettingError::Of(failure, kSection, key);
  }
  if (!value)
    throw Invalid(key, UnknownSecretText(*name));
  return std::move(*value);
}

const std::vector<std::string_view>& GatherKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> names;
    for (const SettingRow& row : SettingTable()) {
      if (row.section == kSection && row.place == SettingPlace::kKey)
        names.push_back(row.name);
    }
    return names;
  }();
  return keys;
}

GatherSettings ReadGatherValues(platform::IniReader& reader, std::string_view hostName,
                                const SecretLookup& secrets) {
  const auto read = [&](std::string_view key) {
    return std::string(TrimBlanksAndReturns(reader.ReadKey(kSection, key, "")));
  };
  GatherSettings gather;
  gather.servers = ServerList(read("nats_servers"));
  if (auto text = read("stream"); !text.empty())
    gather.stream = Token("stream", text);
  if (auto text = read("subjects"); !text.empty()) {
    if (text.find_first_of(" \t") != std::string::npos)
      throw Invalid("subjects", "'" + text + "' holds blanks");
    gather.subjects = text;
  }
  std::string consumer = read("consumer");
  if (consumer.empty()) {
    consumer = "gather-" + std::string(hostName.substr(0, hostName.find('.')));
    if (!IsSubjectToken(consumer))
      throw Invalid("consumer", "the host name '" + std::string(hostName) +
                                    "' makes no consumer name: set consumer");
  }
  gather.consumer = Token("consumer", consumer);
  gather.folder = read("folder");
  if (!gather.folder.empty() && !std::filesystem::path(gather.folder).is_absolute())
    throw Invalid("folder", "'" + gather.folder + "' is no absolute path");
  if (auto text = read("start"); !text.empty()) {
    if (!EqualIgnoringAsciiCase(text, "all") && !EqualIgnoringAsciiCase(text, "new"))
      throw Invalid("start", "'" + text + "' is neither all nor new");
    gather.startAll = EqualIgnoringAsciiCase(text, "all");
  }
  if (auto text = read("gap_timeout"); !text.empty()) {
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    const SettingRow& row = SettingOf(kSection, "gap_timeout");
    if (error != std::errc{} || end != text.data() + text.size() || seconds < row.least ||
        seconds > row.most) {
      throw Invalid("gap_timeout", "'" + text + "' is no whole number of seconds from 1");
    }
    gather.gapTimeout = std::chrono::seconds(seconds);
  }
  gather.credentialsFile = read("credentials");
  gather.user = read("user");
  if (auto text = read("password"); !text.empty())
    gather.password = SecretValue("password", text, secrets);
  if (auto text = read("token"); !text.empty())
    gather.token = SecretValue("token", text, secrets);
  const int ways =
      int{!gather.credentialsFile.empty()} + int{!gather.user.empty()} + int{!gather.token.empty()};
  if (ways > 1)
    throw Invalid("credentials", "give one of credentials, user and password, or token");
  if (!gather.password.empty() && gather.user.empty())
    throw Invalid("password", "a password needs a user");
  gather.tlsCa = read("tls_ca");
  const bool anyTls = std::any_of(gather.servers.begin(), gather.servers.end(),
                                  [](const std::string& url) { return url.starts_with("tls://"); });
  if (!gather.tlsCa.empty() && !anyTls)
    throw Invalid("tls_ca", "it is used only with tls:// servers");
  return gather;
}

}  // namespace

GatherReading ReadGatherSection(platform::IniReader& reader, std::string_view hostName,
                                const SecretLookup& secrets) {
  GatherReading reading;
  std::vector<platform::IniEntry> entries;
  try {
    entries = reader.SectionEntries(kSection);
  } catch (const RunTimeError&) {
    return reading;  // no section: gathering stays off
  }
  reading.present = true;
  const auto& keys = GatherKeys();
  for (const auto& entry : entries) {
    if (std::none_of(keys.begin(), keys.end(),
                     [&](std::string_view k) { return EqualIgnoringAsciiCase(k, entry.key); })) {
      reading.refused.push_back(SettingError(SettingError::Kind::kUnknownKey, kSection, entry.key,
                                             entry.key,
                                             "Unknown key in [Gather]: '" + entry.key + "'")
                                    .AtLine(entry.line));
    }
  }
  try {
    reading.settings = ReadGatherValues(reader, hostName, secrets);
  } catch (const SettingError& refusal) {
    reading.refused.push_back(refusal);
  }
  return reading;
}

}  // namespace pbx
