#pragma once

#include <chrono>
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

/// The gathered files' folder beside the program, without a folder key.
inline constexpr std::string_view kGatherFolderName = "gathered";

/// Where and how the gatherer reads the stream back: the section "Gather".
/// Its absence leaves gathering off.
struct GatherSettings {
  /// nats:// or tls:// URLs, in the order written.
  std::vector<std::string> servers;
  std::string stream{SettingOf(kGatherSection, "stream").defaultText};
  std::string subjects{SettingOf(kGatherSection, "subjects").defaultText};
  /// The durable consumer's name; one subject token.
  std::string consumer;
  /// An absolute path; empty: the folder "gathered" beside the program.
  std::string folder;
  /// Whether a new consumer starts at the stream's first message (else at
  /// the next one stored after it was made).
  bool startAll = true;
  std::chrono::seconds gapTimeout{3600};
  /// How it logs in: one way, the password and the token by value.
  NatsLogin login;
};

/// The section "Gather" as a check and a start read it.
using GatherReading = NatsSectionReading<GatherSettings>;

/// Reads the section "Gather". Keys: nats_servers (required), stream,
/// subjects, consumer, folder, start, gap_timeout, credentials, user,
/// password, token, tls_ca. `hostName` gives the default consumer,
/// "gather-" and the host name up to its first dot. Refuses (SettingError
/// naming the key) an unknown key, a missing or malformed server list, a
/// stream or consumer that is no subject token, subjects with blanks, a
/// folder that is no absolute path, a start other than all or new, a
/// gap_timeout that is no whole number from 1, a plain-text password or
/// token, an unknown secret, two ways of logging in, a password without a
/// user, tls_ca without a tls:// server. No message carries a secret's
/// value. Throws only the reader's own failures.
GatherReading ReadGatherSection(platform::IniReader& reader, std::string_view hostName,
                                const SecretLookup& secrets);

}  // namespace pbx
