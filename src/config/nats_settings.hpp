#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/secrets.hpp"
#include "config/setting_error.hpp"

namespace pbx {

namespace platform {
struct IniEntry;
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

/// A kUnknownKey refusal, on its line, for each of `entries` that is no key
/// of `section` ("Unknown key in [SECTION]: 'KEY'").
std::vector<SettingError> UnknownKeys(std::string_view section,
                                      const std::vector<platform::IniEntry>& entries);

}  // namespace pbx
