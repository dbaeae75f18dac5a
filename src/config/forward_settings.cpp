#include "config/forward_settings.hpp"

#include <algorithm>
#include <filesystem>

#include "config/setting_error.hpp"
#include "config/setting_table.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = kForwardSection;

bool SameKey(std::string_view a, std::string_view b) {
  return EqualIgnoringAsciiCase(a, b);
}

SettingError Invalid(std::string_view key, std::string_view why) {
  return SettingError(SettingError::Kind::kInvalidValue, kSection, key, std::string(key),
                      "Invalid " + std::string(key) + " in [Forward]: " + std::string(why));
}

std::vector<std::string> ServerList(std::string_view text) {
  std::vector<std::string> servers;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view url = TrimBlanksAndReturns(text.substr(0, comma));
    const bool known = url.starts_with("nats://") || url.starts_with("tls://");
    if (!known || url.find_first_of(" \t") != std::string_view::npos ||
        url.size() == url.find("//") + 2) {
      throw Invalid("nats_servers",
                    "'" + std::string(url) + "' is no nats://host:port or tls://host:port URL");
    }
    // Whatever stands before "@" is a login, which the settings file never holds.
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

// A secret is never written in the settings file itself, only its name.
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
    // The secrets file itself is refused: the key that asked for it is blamed.
    throw SettingError::Of(failure, kSection, key);
  }
  if (!value)
    throw Invalid(key, UnknownSecretText(*name));
  return std::move(*value);
}

}  // namespace

bool IsSubjectToken(std::string_view text) {
  if (text.empty())
    return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '.' || c == '*' || c == '>' || u <= 0x20 || u == 0x7F;
  });
}

const std::vector<std::string_view>& ForwardKeys() {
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

namespace {

// The keys' values, once the section is known to hold no unknown key.
ForwardSettings ReadForwardValues(platform::IniReader& reader, std::string_view hostName,
                                  const SecretLookup& secrets) {
  const auto read = [&](std::string_view key) { return reader.ReadKey(kSection, key, ""); };

  ForwardSettings forward;
  const std::string servers = read("nats_servers");
  if (TrimBlanksAndReturns(servers).empty())
    throw Invalid("nats_servers", "give one or more nats:// or tls:// URLs, comma-separated");
  forward.servers = ServerList(servers);
  if (auto text = read("stream"); !text.empty())
    forward.stream = Token("stream", text);
  if (auto text = read("subject_prefix"); !text.empty())
    forward.subjectPrefix = Token("subject_prefix", text);
  std::string instance = read("instance");
  if (instance.empty()) {
    instance = std::string(hostName.substr(0, hostName.find('.')));
    if (!IsSubjectToken(instance))
      throw Invalid("instance", "the host name '" + std::string(hostName) +
                                    "' is no subject token: set instance");
  }
  forward.instance = Token("instance", instance);

  forward.credentialsFile = read("credentials");
  forward.user = read("user");
  if (auto text = read("password"); !text.empty())
    forward.password = SecretValue("password", text, secrets);
  if (auto text = read("token"); !text.empty())
    forward.token = SecretValue("token", text, secrets);
  const int ways = int{!forward.credentialsFile.empty()} + int{!forward.user.empty()} +
                   int{!forward.token.empty()};
  if (ways > 1)
    throw Invalid("credentials", "give one of credentials, user and password, or token");
  if (!forward.password.empty() && forward.user.empty())
    throw Invalid("password", "a password needs a user");

  forward.tlsCa = read("tls_ca");
  const bool anyTls = std::any_of(forward.servers.begin(), forward.servers.end(),
                                  [](const std::string& url) { return url.starts_with("tls://"); });
  if (!forward.tlsCa.empty() && !anyTls)
    throw Invalid("tls_ca", "it is used only with tls:// servers");
  // Relative to what a service's working folder happens to be, a path would
  // move with it.
  forward.stateFile = std::string(TrimBlanksAndReturns(read("state_file")));
  if (!forward.stateFile.empty() && !std::filesystem::path(forward.stateFile).is_absolute())
    throw Invalid("state_file", "'" + forward.stateFile + "' is no absolute path");
  return forward;
}

}  // namespace

ForwardReading ReadForwardSection(platform::IniReader& reader, std::string_view hostName,
                                  const SecretLookup& secrets) {
  ForwardReading reading;
  std::vector<platform::IniEntry> entries;
  try {
    entries = reader.SectionEntries(kSection);
  } catch (const RunTimeError&) {
    // The file was read already for the keys before this section, so the one
    // thing left to refuse is a missing section: forwarding stays off.
    return reading;
  }
  reading.present = true;
  const auto& keys = ForwardKeys();
  for (const auto& entry : entries) {
    if (std::none_of(keys.begin(), keys.end(),
                     [&](std::string_view k) { return SameKey(k, entry.key); })) {
      reading.refused.push_back(SettingError(SettingError::Kind::kUnknownKey, kSection, entry.key,
                                             entry.key,
                                             "Unknown key in [Forward]: '" + entry.key + "'")
                                    .AtLine(entry.line));
    }
  }
  try {
    reading.settings = ReadForwardValues(reader, hostName, secrets);
  } catch (const SettingError& refusal) {
    reading.refused.push_back(refusal);
  }
  return reading;
}

std::optional<ForwardSettings> ReadForwardSettings(platform::IniReader& reader,
                                                   std::string_view hostName,
                                                   const SecretLookup& secrets) {
  ForwardReading reading = ReadForwardSection(reader, hostName, secrets);
  if (!reading.refused.empty())
    throw reading.refused.front();
  return std::move(reading.settings);
}

}  // namespace pbx
