#include "config/loaded_settings.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_reader.hpp"

namespace pbx {
namespace {

using platform::IniEntry;

// The settings file as the reading uses it: every call passed on, every key
// read kept with its text and line, for the start's entries and for a check's
// report alike.
class RecordingReader final : public platform::IniReader {
 public:
  RecordingReader(platform::IniReader& inner, std::vector<SettingRead>& reads)
      : inner_(inner), reads_(reads) {}

  void SetPath(std::string path) override { inner_.SetPath(std::move(path)); }
  const std::string& Path() const override { return inner_.Path(); }
  std::int32_t Count() noexcept override { return inner_.Count(); }
  std::string ReadKey(std::string_view section, std::string_view key,
                      std::string_view defaultText) override {
    const std::optional<IniEntry> entry = inner_.FindKey(section, key);
    std::string text = inner_.ReadKey(section, key, defaultText);
    reads_.push_back({std::string(section), std::string(key), text, entry ? entry->line : 0});
    return text;
  }
  std::vector<IniEntry> SectionEntries(std::string_view section) override {
    return inner_.SectionEntries(section);
  }
  std::optional<IniEntry> FindKey(std::string_view section, std::string_view key) override {
    return inner_.FindKey(section, key);
  }
  platform::IniOutline Outline() override { return inner_.Outline(); }

 private:
  platform::IniReader& inner_;
  std::vector<SettingRead>& reads_;
};

// The line of the first header of `section`; 0 when the file has none.
std::int32_t HeaderLine(platform::IniReader& reader, std::string_view section) {
  for (const auto& header : reader.Outline().headers) {
    if (EqualIgnoringAsciiCase(header.name, section))
      return header.line;
  }
  return 0;
}

// `error` on the line of the key it names, unless it knows its line; a key
// the file lacks blames `otherwise`.
SettingError Blamed(SettingError error, platform::IniReader& reader, std::int32_t otherwise = 0) {
  if (error.Line() == 0) {
    const auto entry =
        error.Key().empty() ? std::nullopt : reader.FindKey(error.Section(), error.Key());
    error.AtLine(entry ? entry->line : otherwise);
  }
  return error;
}

// `secrets`, noting in `asked` that it was asked.
SecretLookup Watched(const SecretLookup& secrets, bool& asked) {
  return [&secrets, &asked](std::string_view name) {
    asked = true;
    return LookUpSecret(secrets, name);
  };
}

// [TCP Server Service]: the start stops at the first refusal.
void ReadServiceKeys(platform::IniReader& reader, LoadedSettings& file) {
  try {
    ReadSettings(reader, file.settings);
    ReadHealthSettings(reader, file.health);
    ReadFramingSettings(reader, file.settings.framing);
    file.instance = ReadInstanceSettings(reader);
  } catch (const SettingError& refusal) {
    file.refused.push_back(Blamed(refusal, reader));
  }
}

void ReadSites(platform::IniReader& reader, LoadedSettings& file, SiteTableObserver* observer) {
  try {
    BuildSiteTable(reader, file.sites, observer);
  } catch (const SettingError& missing) {
    file.refused.push_back(missing);
    return;
  }
  file.refused.insert(file.refused.end(), file.sites.refused.begin(), file.sites.refused.end());
}

// [Forward]: read after every other key, so that a settings file without the
// section reads exactly as before.
void ReadForward(platform::IniReader& reader, const ReadingContext& context, LoadedSettings& file) {
  ForwardReading forward = ReadForwardSection(reader, context.hostName,
                                              Watched(context.secrets, file.forwardAskedSecrets));
  file.hasForward = forward.present;
  if (!forward.present)
    return;
  // A refusal of a key the file lacks (two ways of logging in) blames the
  // last key read, after which the reading failed; when that is absent too
  // (no servers, no usable host name), the section's header.
  const std::int32_t header = HeaderLine(reader, kForwardSection);
  const std::int32_t lastRead = file.reads.empty() ? 0 : file.reads.back().line;
  for (const SettingError& refusal : forward.refused)
    file.refused.push_back(Blamed(refusal, reader, lastRead > 0 ? lastRead : header));
  if (!forward.refused.empty())
    return;
  file.forward = std::move(forward.settings);
  if (!context.forwardingAvailable) {
    file.refused.push_back(
        SettingError(SettingError::Kind::kNotAvailable, kForwardSection, {}, {},
                     "Forwarding is not available in this build: remove the [Forward] section")
            .AtLine(header));
  }
}

// [Gather]: read after [Forward], as it is; the same build needs it.
void ReadGather(platform::IniReader& reader, const ReadingContext& context, LoadedSettings& file) {
  GatherReading gather = ReadGatherSection(reader, context.hostName,
                                           Watched(context.secrets, file.gatherAskedSecrets));
  file.hasGather = gather.present;
  if (!gather.present)
    return;
  const std::int32_t header = HeaderLine(reader, kGatherSection);
  const std::int32_t lastRead = file.reads.empty() ? 0 : file.reads.back().line;
  for (const SettingError& refusal : gather.refused)
    file.refused.push_back(Blamed(refusal, reader, lastRead > 0 ? lastRead : header));
  if (!gather.refused.empty())
    return;
  file.gather = std::move(gather.settings);
  if (!context.forwardingAvailable) {
    file.refused.push_back(
        SettingError(SettingError::Kind::kNotAvailable, kGatherSection, {}, {},
                     "Gathering is not available in this build: remove the [Gather] section")
            .AtLine(header));
  }
}

// login_timeout, then once each the login sections the dial-out sites name,
// in file order.
void ReadDial(platform::IniReader& reader, const ReadingContext& context, LoadedSettings& file) {
  try {
    file.dial.loginTimeout =
        ReadSecondsSetting(reader, SettingOf(kSettingsSection, kLoginTimeoutKey));
  } catch (const SettingError& refusal) {
    file.refused.push_back(Blamed(refusal, reader));
  }
  const SecretLookup secrets = Watched(context.secrets, file.loginsAskedSecrets);
  for (const SiteEntry& site : file.sites.entries) {
    const auto& login = site.options.login;
    if (!login || file.dial.logins.contains(*login) || file.loginRefusals.contains(*login))
      continue;
    try {
      file.dial.logins.emplace(*login, ReadLoginScript(reader, *login, site.key, secrets));
    } catch (SettingError& refusal) {
      // A missing section is the fault of the site line that names it, an
      // empty one of its header.
      if (refusal.Section() == kSitesSection)
        refusal.AtLine(site.line);
      file.refused.push_back(
          Blamed(refusal, reader, HeaderLine(reader, std::string(kLoginSectionPrefix) + *login)));
      file.loginRefusals.emplace(*login, file.refused.back());
    }
  }
}

}  // namespace

std::vector<SettingRead> LoadedSettings::ReadsOf(std::string_view section) const {
  std::vector<SettingRead> of;
  std::copy_if(reads.begin(), reads.end(), std::back_inserter(of),
               [&](const SettingRead& read) { return read.section == section; });
  return of;
}

LoadedSettings LoadSettings(platform::IniReader& source, const ReadingContext& context,
                            SiteTableObserver* observer) {
  LoadedSettings file;
  file.path = source.Path();
  if (source.Count() < 1) {
    file.refused.push_back(SettingError(SettingError::Kind::kMissingSection, {}, {}, {},
                                        "INI file not found: " + source.Path()));
    return file;
  }
  RecordingReader reader(source, file.reads);
  ReadServiceKeys(reader, file);
  ReadSites(reader, file, observer);
  ReadForward(reader, context, file);
  ReadGather(reader, context, file);
  ReadDial(reader, context, file);
  return file;
}

}  // namespace pbx
