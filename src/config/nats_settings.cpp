/*
 * Checks the values a NATS section gives and throws a SettingError at the first bad one.
 * ReadNatsLogin fetches its keys through a callback, has SecretValue swap each secret's name for
 * its value, and then tests the combination against the server list, which must therefore be
 * parsed beforehand. RefuseUnknownKeys works differently: it compares the section's entries with
 * the setting table and collects every mismatch.
 */
#include "config/nats_settings.hpp"

#include <algorithm>

#include "config/setting_table.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

// A secret is never written in the settings file itself, only its name.
std::string SecretValue(std::string_view section, std::string_view key, std::string_view text,
                        const SecretLookup& secrets) {
  const auto name = SecretName(text);
  if (!name)
    throw InvalidNatsKey(section, key,
                         "write {secret:NAME} and put NAME=value in pbxcollector.secrets");
  std::optional<std::string> value;
  try {
    value = LookUpSecret(secrets, *name);
  } catch (const SettingError&) {
    throw;
  } catch (const RunTimeError& failure) {
    // The secrets file itself is refused: the key that asked for it is blamed.
    throw SettingError::Of(failure, section, key);
  }
  if (!value)
    throw InvalidNatsKey(section, key, UnknownSecretText(*name));
  return std::move(*value);
}

}  // namespace

SettingError InvalidNatsKey(std::string_view section, std::string_view key, std::string_view why) {
  return SettingError(
      SettingError::Kind::kInvalidValue, section, key, std::string(key),
      "Invalid " + std::string(key) + " in [" + std::string(section) + "]: " + std::string(why));
}

std::vector<std::string> NatsServers(std::string_view section, std::string_view text) {
  if (TrimBlanksAndReturns(text).empty()) {
    throw InvalidNatsKey(section, "nats_servers",
                         "give one or more nats:// or tls:// URLs, comma-separated");
  }
  std::vector<std::string> servers;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view url = TrimBlanksAndReturns(text.substr(0, comma));
    const bool known = url.starts_with("nats://") || url.starts_with("tls://");
    if (!known || url.find_first_of(" \t") != std::string_view::npos ||
        url.size() == url.find("//") + 2) {
      throw InvalidNatsKey(
          section, "nats_servers",
          "'" + std::string(url) + "' is no nats://host:port or tls://host:port URL");
    }
    // Whatever stands before "@" is a login, which the settings file never holds.
    if (url.find('@') != std::string_view::npos) {
      throw InvalidNatsKey(section, "nats_servers",
                           "a URL with a login: give user and password={secret:NAME}");
    }
    servers.emplace_back(url);
    if (comma == std::string_view::npos)
      return servers;
    text.remove_prefix(comma + 1);
  }
}

std::string NatsToken(std::string_view section, std::string_view key, std::string_view text) {
  if (!IsSubjectToken(text)) {
    throw InvalidNatsKey(
        section, key,
        "'" + std::string(text) + "' is not one subject token (no dots, '*', '>' or blanks)");
  }
  return std::string(text);
}

NatsLogin ReadNatsLogin(std::string_view section,
                        const std::function<std::string(std::string_view key)>& read,
                        const std::vector<std::string>& servers, const SecretLookup& secrets) {
  NatsLogin login;
  login.credentialsFile = read("credentials");
  login.user = read("user");
  // An empty text skips the lookup, so the secrets are asked only when the key holds something.
  if (auto text = read("password"); !text.empty())
    login.password = SecretValue(section, "password", text, secrets);
  if (auto text = read("token"); !text.empty())
    login.token = SecretValue(section, "token", text, secrets);
  // The password is left out of the count because it belongs to the user. A user with a token
  // counts 2 and is refused; a count of 0 passes and means no login at all.
  const int ways =
      int{!login.credentialsFile.empty()} + int{!login.user.empty()} + int{!login.token.empty()};
  if (ways > 1)
    throw InvalidNatsKey(section, "credentials",
                         "give one of credentials, user and password, or token");
  if (!login.password.empty() && login.user.empty())
    throw InvalidNatsKey(section, "password", "a password needs a user");
  login.tlsCa = read("tls_ca");
  const bool anyTls = std::any_of(servers.begin(), servers.end(),
                                  [](const std::string& url) { return url.starts_with("tls://"); });
  if (!login.tlsCa.empty() && !anyTls)
    throw InvalidNatsKey(section, "tls_ca", "it is used only with tls:// servers");
  return login;
}

bool IsSubjectToken(std::string_view text) {
  if (text.empty())
    return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and fall
    // under the 0x20 limit, refusing UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    return c == '.' || c == '*' || c == '>' || u <= 0x20 || u == 0x7F;
  });
}

std::vector<std::string_view> SectionKeys(std::string_view section) {
  std::vector<std::string_view> names;
  for (const SettingRow& row : SettingTable()) {
    // Rows of the section with another place are skipped, so RefuseUnknownKeys treats their names
    // as unknown.
    if (row.section == section && row.place == SettingPlace::kKey)
      names.push_back(row.name);
  }
  return names;
}

bool RefuseUnknownKeys(platform::IniReader& reader, std::string_view section,
                       std::vector<SettingError>& refused) {
  std::vector<platform::IniEntry> entries;
  try {
    entries = reader.SectionEntries(section);
  } catch (const RunTimeError&) {
    // The file was read already for the keys before this section, so the one
    // thing left to refuse is a missing section.
    return false;
  }
  const std::vector<std::string_view> keys = SectionKeys(section);
  for (const auto& entry : entries) {
    // Letter case is ignored here, so "NATS_Servers" counts as nats_servers.
    if (std::none_of(keys.begin(), keys.end(),
                     [&](std::string_view k) { return EqualIgnoringAsciiCase(k, entry.key); })) {
      refused.push_back(
          SettingError(SettingError::Kind::kUnknownKey, section, entry.key, entry.key,
                       "Unknown key in [" + std::string(section) + "]: '" + entry.key + "'")
              .AtLine(entry.line));
    }
  }
  // True even when keys were refused: the result says only that the section exists, and the
  // refusals travel in `refused`.
  return true;
}

}  // namespace pbx
