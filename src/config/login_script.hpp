#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/forward_settings.hpp"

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

/// What the dial-out sites need beyond the site table.
struct DialSettings {
  /// `login_timeout` of "TCP Server Service": seconds that each `expect` step
  /// waits for its text, 1 or more; 10 when absent or empty.
  std::int32_t loginTimeout = 10;
  /// The login sections the sites name, by NAME.
  std::map<std::string, LoginScript, std::less<>> logins;
};

/// The bytes that `text` writes with the escapes \r, \n, \t, \\ and \xHH (two
/// hex digits, either case). Nothing for a backslash before anything else or
/// at the end. Never throws.
std::optional<std::string> UnescapeLoginText(std::string_view text);

/// Reads `login_timeout` and, for each login NAME that a site of `sites` names,
/// the section "Login NAME": keys are step numbers 1, 2, 3 ... with no gap,
/// each value `expect:TEXT` or `send:TEXT` (TEXT with the escapes of
/// UnescapeLoginText; in a send, `{secret:NAME}` anywhere stands for the
/// secret's value, which `secrets` gives; in an expect a secret is refused).
/// An expect of no text is refused. Throws RunTimeError 512 naming the section
/// and the key: a missing section, an empty one, a key that is no step number
/// or leaves a gap, a value of another kind, a bad escape, an unknown secret,
/// a `login_timeout` that is no whole number of seconds or is 0. No message
/// carries a secret's value.
DialSettings ReadDialSettings(platform::IniReader& reader, const SiteTable& sites,
                              const SecretLookup& secrets);

}  // namespace pbx
