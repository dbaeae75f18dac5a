#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/nats_settings.hpp"
#include "config/secrets.hpp"
#include "config/setting_error.hpp"
#include "config/setting_table.hpp"

namespace pbx {

namespace platform {
class IniReader;
}

/// The cursor file's name beside the program, without a state_file.
inline constexpr std::string_view kCursorFileName = "pbxcollector.cursors";

/// Where and how the forwarder publishes: the section "Forward". Its absence
/// leaves forwarding off.
struct ForwardSettings {
  /// nats:// or tls:// URLs, in the order written.
  std::vector<std::string> servers;
  std::string stream{SettingOf(kForwardSection, "stream").defaultText};
  /// The first token of every subject: <prefix>.<instance>.<site>.
  std::string subjectPrefix{SettingOf(kForwardSection, "subject_prefix").defaultText};
  /// This collector's name in subjects and message ids; one subject token.
  std::string instance;
  /// How it logs in: one way, the password and the token by value.
  NatsLogin login;
  /// Where the forwarder keeps its cursors (an absolute path); empty: where
  /// `state_file` of "TCP Server Service" says (InstancePaths).
  std::string stateFile;
};

/// Reads the section "Forward", after every other key has been read (it never
/// changes how those are read). Nothing when the file has no such section.
/// `hostName` is the default instance up to its first dot. Keys: nats_servers
/// (required), stream, subject_prefix, instance, credentials, user, password,
/// token, tls_ca, state_file; password and token must be written `{secret:NAME}`, and
/// `secrets` is asked only for those. Throws SettingError (512) naming the key,
/// in its text and as its Key(),
/// for an unknown key, a missing or malformed server list, a name that is no
/// subject token (empty, or holding a dot, "*", ">" or blanks), a plain-text
/// password or token, an unknown secret, two ways of logging in at once, a
/// password without a user, tls_ca without a tls:// server, a state_file
/// that is no absolute path. No message
/// carries a secret's value.
std::optional<ForwardSettings> ReadForwardSettings(platform::IniReader& reader,
                                                   std::string_view hostName,
                                                   const SecretLookup& secrets);

/// The section "Forward" as a check and a start read it.
using ForwardReading = NatsSectionReading<ForwardSettings>;

/// Reads the section "Forward" as ReadForwardSettings does, refusing every
/// unknown key, not only the first, and reading the known keys whatever the
/// unknown ones are. Throws only the reader's own failures.
ForwardReading ReadForwardSection(platform::IniReader& reader, std::string_view hostName,
                                  const SecretLookup& secrets);

/// Every key the section "Forward" knows, for a check of the settings file.
const std::vector<std::string_view>& ForwardKeys();

}  // namespace pbx
