#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/forward_settings.hpp"
#include "config/gather_settings.hpp"
#include "config/health_settings.hpp"
#include "config/instance_settings.hpp"
#include "config/login_script.hpp"
#include "config/secrets.hpp"
#include "config/setting_error.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"

namespace pbx {

namespace platform {
class IniReader;
}

/// A key as the reading found it: the text it read and where it stands.
struct SettingRead {
  std::string section;
  /// The key as the service spells it.
  std::string key;
  /// The file's value, or the default the reading asked with (for a key that
  /// tells absent from empty, kAbsentKey).
  std::string text;
  /// The line of the file's value; 0 when the key is absent.
  std::int32_t line = 0;

  bool InFile() const noexcept { return line > 0; }
};

/// What the reading needs beyond the settings file.
struct ReadingContext {
  /// The default instance of [Forward], up to its first dot.
  std::string hostName;
  /// The secrets file's lookup, asked only for a setting that names a secret.
  SecretLookup secrets;
  /// Whether this build forwards: without, a [Forward] section is refused.
  bool forwardingAvailable = true;
};

/// Everything a start takes from its settings file, read before anything is
/// applied to a socket, a timer or a file.
struct LoadedSettings {
  std::string path;
  Settings settings;
  HealthSettings health;
  /// Where the instance keeps its files, as written.
  InstanceSettings instance;
  /// The sites the file gives; the lines it refuses are left out.
  SiteTable sites;
  /// Only with a section [Forward] whose keys read without a refusal.
  std::optional<ForwardSettings> forward;
  /// Whether the file has a section [Forward].
  bool hasForward = false;
  /// Only with a section [Gather] whose keys read without a refusal.
  std::optional<GatherSettings> gather;
  /// Whether the file has a section [Gather].
  bool hasGather = false;
  DialSettings dial;
  /// Every key read, in the order the start reads them.
  std::vector<SettingRead> reads;
  /// Every refusal, each with its line, in the order the start meets them: a
  /// start fails on the first. [TCP Server Service] and login_timeout stop at
  /// their first, as the start does; every site line, every unknown key of
  /// [Forward] and the first refusal of each login section is listed.
  std::vector<SettingError> refused;
  /// The refusal of each login section, by the NAME the sites write (in
  /// `refused` too).
  std::map<std::string, SettingError, std::less<>> loginRefusals;
  /// Whether [Forward], and whether the login steps, asked the secrets file.
  bool forwardAskedSecrets = false;
  bool gatherAskedSecrets = false;
  bool loginsAskedSecrets = false;

  bool Usable() const noexcept { return refused.empty(); }
  /// The reads of `section`, in order.
  std::vector<SettingRead> ReadsOf(std::string_view section) const;
};

/// Reads the settings file of `reader` (its path set) once, the way every
/// start and every check does. Touches no file but the settings file and,
/// when a setting names a secret, the secrets file through `context`. A file
/// with no usable text is refused ("INI file not found: " + path) and nothing
/// else is read. Throws the reader's own failures on a file it cannot read, and
/// std::bad_alloc; every other problem is in `refused`. `observer`, when
/// given, hears of every site entry read (BuildSiteTable).
LoadedSettings LoadSettings(platform::IniReader& reader, const ReadingContext& context,
                            SiteTableObserver* observer = nullptr);

}  // namespace pbx
