#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/secrets.hpp"
#include "config/setting_table.hpp"

namespace pbx {

namespace platform {
class IniReader;
}
struct SiteTable;

/// The prefix of the sections that hold login steps: "Login NAME".
inline constexpr std::string_view kLoginSectionPrefix = "Login ";

/// One step of a login.
struct LoginStep {
  enum class Kind {
    kExpect,  ///< wait until the exchange has sent `text`
    kSend,    ///< send `text`
  };
  Kind kind = Kind::kSend;
  /// The bytes, escapes resolved and secrets filled in.
  std::string text;
  /// The step as a person may see it: the settings text, with each
  /// `{secret:NAME}` left as written, never its value.
  std::string shown;
  /// Whether `text` holds the value of a secret.
  bool secret = false;

  bool operator==(const LoginStep&) const = default;
};

/// The steps of one section "Login NAME", in the order of their numbers.
struct LoginScript {
  std::string name;
  std::vector<LoginStep> steps;

  bool operator==(const LoginScript&) const = default;
};

/// The key of "TCP Server Service" that ReadDialSettings reads.
inline constexpr std::string_view kLoginTimeoutKey = "login_timeout";

/// What the dial-out sites need beyond the site table.
struct DialSettings {
  /// `login_timeout` of "TCP Server Service": seconds that each `expect` step
  /// waits for its text, 1 or more; 10 when absent or empty.
  std::int32_t loginTimeout = DefaultNumber(SettingOf(kSettingsSection, kLoginTimeoutKey));
  /// The login sections the sites name, by NAME.
  std::map<std::string, LoginScript, std::less<>> logins;
};

/// The bytes that `text` writes with the escapes \r, \n, \t, \\ and \xHH (two
/// hex digits, either case). Nothing for a backslash before anything else or
/// at the end. Never throws.
std::optional<std::string> UnescapeLoginText(std::string_view text);

/// The steps of the section "Login " + `name`, which the site whose key is
/// `site` names: keys are step numbers 1, 2, 3 ... (plain decimals) with no
/// gap, taken in number order whatever the file order; each value is
/// `expect:TEXT` or `send:TEXT` (the kind in lower case), TEXT with the escapes
/// of UnescapeLoginText and never empty. In a send, `{secret:NAME}` anywhere
/// stands for the value of the secret NAME, which `secrets` gives, taken as it
/// is (no escapes); an expect holds no secret. Each step's `shown` is its value
/// as written, "kind:TEXT". Throws RunTimeError 512, naming the section and the
/// key and never a secret's value, each a SettingError with the line of the
/// step it blames:
/// - kMissingSection "Site " + site + " names login=" + name + ", but there is
///   no section [Login NAME]", for a missing section (or one the reader cannot
///   give), naming the site's key in [Sites];
/// - kMissingSection "The section [Login NAME] has no steps: ...", for an
///   empty one;
/// - SettingError kInvalidKey "Invalid key 'KEY' in [Login NAME]: ...", for a key that is no step
/// number,
///   a number given twice (the second) or a number after a gap;
/// - SettingError kInvalidValue "Invalid step N in [Login NAME]: ...", for a value of another kind,
/// an
///   empty text, a bad escape, a malformed `{secret:`, a secret in an expect, a
///   secret the secrets file lacks; a failure of `secrets` itself (no secrets
///   file, one others may read) is rethrown with its own number and this
///   prefix before its description.
LoginScript ReadLoginScript(platform::IniReader& reader, std::string_view name,
                            std::string_view site, const SecretLookup& secrets);

/// Reads `login_timeout` (seconds, 1 or more; 10 when absent or empty) and then,
/// for each login NAME that a site of `sites` names, in file order and once
/// each, its section through ReadLoginScript; `logins` is keyed by NAME as the
/// sites write it. Throws RunTimeError 512 "Invalid value for login_timeout:
/// TEXT" (ReadSecondsSetting) before any section is read, and what
/// ReadLoginScript throws, at the first failure.
DialSettings ReadDialSettings(platform::IniReader& reader, const SiteTable& sites,
                              const SecretLookup& secrets);

}  // namespace pbx
