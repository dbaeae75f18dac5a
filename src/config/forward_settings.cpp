/*
 * Reads the forwarder's section key by key into a ForwardSettings and throws a SettingError at a
 * value it refuses. ReadForwardSection passes that reading as a callback to ReadNatsSection and
 * gets settings and refusals back in one result. ReadForwardSettings is the variant for callers
 * that want an exception instead.
 */
#include "config/forward_settings.hpp"

#include <algorithm>
#include <filesystem>

#include "config/nats_settings.hpp"
#include "config/setting_error.hpp"
#include "config/setting_table.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

constexpr std::string_view kSection = kForwardSection;

// Returns the error rather than throwing it, so that the throw stays visible where the value is
// refused.
SettingError Invalid(std::string_view key, std::string_view why) {
  return InvalidNatsKey(kSection, key, why);
}

std::string Token(std::string_view key, std::string_view text) {
  return NatsToken(kSection, key, text);
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<std::string_view>& ForwardKeys() {
  static const std::vector<std::string_view> keys = SectionKeys(kSection);
  return keys;
}

namespace {

// The keys' values, once the section is known to hold no unknown key.
ForwardSettings ReadForwardValues(platform::IniReader& reader, std::string_view hostName,
                                  const SecretLookup& secrets) {
  // An absent key reads as empty text, so below both cases keep the default.
  const auto read = [&](std::string_view key) { return reader.ReadKey(kSection, key, ""); };

  ForwardSettings forward;
  forward.servers = NatsServers(kSection, read("nats_servers"));
  if (auto text = read("stream"); !text.empty())
    forward.stream = Token("stream", text);
  if (auto text = read("subject_prefix"); !text.empty())
    forward.subjectPrefix = Token("subject_prefix", text);
  std::string instance = read("instance");
  if (instance.empty()) {
    // "gate7.example.org" gives "gate7"; without a dot, find returns npos and substr keeps the
    // whole name.
    instance = std::string(hostName.substr(0, hostName.find('.')));
    // Checked ahead of Token so that the message names the host name and the remedy, not a text
    // nobody wrote in the file.
    if (!IsSubjectToken(instance))
      throw Invalid("instance", "the host name '" + std::string(hostName) +
                                    "' is no subject token: set instance");
  }
  forward.instance = Token("instance", instance);

  // Needs the servers read above, since whether tls_ca is allowed depends on them. It gets the
  // same read function, so its keys come from this section too.
  forward.login = ReadNatsLogin(kSection, read, forward.servers, secrets);
  // Relative to what a service's working folder happens to be, a path would
  // move with it.
  forward.stateFile = std::string(TrimBlanksAndReturns(read("state_file")));
  // Empty is allowed and leaves the choice of the place to the caller.
  if (!forward.stateFile.empty() && !std::filesystem::path(forward.stateFile).is_absolute())
    throw Invalid("state_file", "'" + forward.stateFile + "' is no absolute path");
  return forward;
}

}  // namespace

ForwardReading ReadForwardSection(platform::IniReader& reader, std::string_view hostName,
                                  const SecretLookup& secrets) {
  // A missing section leaves forwarding off.
  return ReadNatsSection<ForwardSettings>(
      reader, kSection, [&] { return ReadForwardValues(reader, hostName, secrets); });
}

std::optional<ForwardSettings> ReadForwardSettings(platform::IniReader& reader,
                                                   std::string_view hostName,
                                                   const SecretLookup& secrets) {
  ForwardReading reading = ReadForwardSection(reader, hostName, secrets);
  // Only the first refusal can be thrown; a caller that needs them all uses ReadForwardSection.
  if (!reading.refused.empty())
    throw reading.refused.front();
  // The move is spelled out because a member of a local variable is not moved implicitly on
  // return.
  return std::move(reading.settings);
}

}  // namespace pbx
