#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/secrets.hpp"
#include "config/setting_error.hpp"

namespace pbx {

namespace platform {
class IniReader;
}

/// What the sections that speak to NATS servers ([Forward], [Gather]) read
/// alike: the server list, subject tokens, the login and its secrets, the
/// section's known keys. Every refusal is a SettingError kInvalidValue (512)
/// "Invalid KEY in [SECTION]: WHY" naming the key, never a secret's value.

/// A refusal of `key` of `section`.
SettingError InvalidNatsKey(std::string_view section, std::string_view key, std::string_view why);

/// `nats_servers`: one or more nats:// or tls:// URLs, comma-separated, none
/// with a login. Throws the refusal of nats_servers.
std::vector<std::string> NatsServers(std::string_view section, std::string_view text);

/// `text` as one subject token of `key`. Throws the key's refusal.
std::string NatsToken(std::string_view section, std::string_view key, std::string_view text);

/// How a section logs in to its servers.
struct NatsLogin {
  std::string credentialsFile;
  std::string user;
  /// The values of the secrets the settings name, never settings text.
  std::string password;
  std::string token;
  std::string tlsCa;
};

/// Reads credentials, user, password, token and tls_ca of `section`, in that
/// order, through `read`, and checks them against `servers`: one way of
/// logging in, a password only with a user, tls_ca only with a tls://
/// server; password and token must be `{secret:NAME}`, looked up in
/// `secrets` (whose own failures become the key's refusal). Throws the
/// refusals.
NatsLogin ReadNatsLogin(std::string_view section,
                        const std::function<std::string(std::string_view key)>& read,
                        const std::vector<std::string>& servers, const SecretLookup& secrets);

/// Whether `text` can stand as one token of a subject.
bool IsSubjectToken(std::string_view text);

/// The keys of `section` in the setting table.
std::vector<std::string_view> SectionKeys(std::string_view section);

/// A section that speaks to NATS servers as a check and a start read it.
template <class Settings>
struct NatsSectionReading {
  /// Whether the file has the section.
  bool present = false;
  /// The settings, when no key's value is refused.
  std::optional<Settings> settings;
  /// Every unknown key, each on its line, then the first refused value
  /// (line 0: the key it names gives the line, or the section's header).
  std::vector<SettingError> refused;
};

/// Whether the file has `section`; if so, adds a kUnknownKey refusal, on its
/// line, for each of its keys that is no key of the section ("Unknown key in
/// [SECTION]: 'KEY'"). Throws only std::bad_alloc.
bool RefuseUnknownKeys(platform::IniReader& reader, std::string_view section,
                       std::vector<SettingError>& refused);

/// Reads `section`: its unknown keys, each refused, then its values through
/// `readValues`, which throws the first refused value as a SettingError.
/// Nothing present when the file has no such section. Throws only what
/// `readValues` throws besides a SettingError.
template <class Settings>
NatsSectionReading<Settings> ReadNatsSection(platform::IniReader& reader, std::string_view section,
                                             const std::function<Settings()>& readValues) {
  NatsSectionReading<Settings> reading;
  reading.present = RefuseUnknownKeys(reader, section, reading.refused);
  if (!reading.present)
    return reading;
  try {
    reading.settings = readValues();
  } catch (const SettingError& refusal) {
    reading.refused.push_back(refusal);
  }
  return reading;
}

}  // namespace pbx
