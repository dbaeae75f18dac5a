#include "service/config_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "config/forward_settings.hpp"
#include "config/health_settings.hpp"
#include "config/instance_settings.hpp"
#include "config/loaded_settings.hpp"
#include "config/login_script.hpp"
#include "config/secrets.hpp"
#include "config/serial_line.hpp"
#include "config/setting_error.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/numbers.hpp"
#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "health/status_file.hpp"
#include "platform/account_view.hpp"
#include "platform/application.hpp"
#include "platform/ini_reader.hpp"
#include "platform/private_file.hpp"
#include "service/forwarding.hpp"
#include "service/instance_paths.hpp"
#include "service/secrets_file.hpp"

namespace pbx {
namespace {

using platform::IniEntry;
using Kind = CheckedLine::Kind;

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::string EntryText(const IniEntry& entry) {
  return entry.key + "=" + entry.value;
}

// A number as a person writes it: 0.5, 2000, 1e+20.
std::string NumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Whether `text` is the plain decimal of `number`, as a person means it.
bool IsPlainly(std::string_view text, std::int64_t number) {
  return text == std::to_string(number);
}

// The line of the first header of `section`; 0 when the file has none.
std::int32_t HeaderLine(const platform::IniOutline& outline, std::string_view section) {
  for (const auto& header : outline.headers) {
    if (EqualIgnoringAsciiCase(header.name, section))
      return header.line;
  }
  return 0;
}

// Keeps `failure` (found on `line`) as the file's failure, unless an earlier
// part of the check failed first.
void KeepFirstFailure(ConfigReport& report, const std::string& failure, std::int32_t line) {
  if (!report.failure.empty() || failure.empty())
    return;
  report.failure = failure;
  report.failureLine = line;
}

// ---- The section "TCP Server Service" ----

// A key the service knows, spelt as it reads it, or nothing.
std::optional<std::string_view> KnownKey(std::string_view key) {
  for (std::string_view known : SettingsKeys()) {
    if (EqualIgnoringAsciiCase(known, key))
      return known;
  }
  return std::nullopt;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string UnknownKeyReason(std::string_view key) {
  std::string reason = "the service knows no key " + Quoted(key) + " in [" +
                       std::string(kSettingsSection) + "]: it is not read";
  for (std::string_view known : SettingsKeys()) {
    if (EditDistance(key, known) <= 2)
      return reason + " (did you mean " + std::string(known) + "?)";
  }
  return reason;
}

// The keys whose text the start reads as a number.
bool IsNumericKey(std::string_view key) {
  constexpr std::string_view kNumericKeys[] = {"file_interval", "disconnect_interval", "local_port",
                                               "append_return", "max_count"};
  return std::find(std::begin(kNumericKeys), std::end(kNumericKeys), key) != std::end(kNumericKeys);
}

// The keys beyond the five classic ones that are read strictly (a text that
// is not one of their values fails the start); empty keeps the default.
bool IsStrictKey(std::string_view key) {
  constexpr std::string_view kKeys[] = {
      "silence_interval", "status_interval", "keepalive_interval", "finished_files_warning",
      "framing",          "lowercase",       "finish_on_close"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

std::string ProgramFolder(const std::string& settingsPath) {
  const std::size_t folderEnd = settingsPath.find_last_of("/\\");
  return folderEnd == std::string::npos ? std::string(".") : settingsPath.substr(0, folderEnd);
}

// What the start stores, as the settings and the health settings hold it.
struct StoredSettings {
  Settings settings;
  HealthSettings health;
  InstanceSettings instance;
  // The settings file, whose folder the instance's relative paths start from.
  std::string settingsFile;
  // Whether the file has a section [Forward], the only user of state_file.
  bool forwarding = false;
  // The folder of the settings file, which is the program's.
  std::string programFolder;
};

std::string SecondsOrOff(std::int32_t seconds, std::string_view off) {
  return seconds > 0 ? std::to_string(seconds) + " s" : std::string(off);
}

// What the start makes of a key's text, once ReadSettings (and
// ReadHealthSettings) stored it.
std::string ValueInWords(std::string_view key, const StoredSettings& stored,
                         std::string_view text) {
  const Settings& settings = stored.settings;
  const HealthSettings& health = stored.health;
  if (key == "silence_interval")
    return SecondsOrOff(health.silenceInterval, "off (no silent-site warning)");
  if (key == "status_file") {
    const auto path = StatusFilePath(health.statusFile, stored.programFolder);
    return path ? *path : "off (no status file)";
  }
  if (key == "status_interval")
    return std::to_string(health.statusInterval) + " s";
  if (key == "data_folder" || key == "state_file") {
    const InstancePaths paths = ResolveInstancePaths(stored.settingsFile, stored.instance,
                                                     health.statusFile, platform::PathSeparator());
    if (key == "data_folder")
      return paths.dataFolder;
    return stored.forwarding ? paths.stateFile : "unused: nothing is forwarded";
  }
  if (key == "keepalive_interval")
    return SecondsOrOff(health.keepaliveInterval, "off (no keep-alive probes)");
  if (key == "finished_files_warning") {
    return health.finishedFilesWarning > 0
               ? "above " + std::to_string(health.finishedFilesWarning) + " finished files"
               : "off (no warning)";
  }
  if (key == "file_interval")
    return std::to_string(settings.fileInterval) + " s";
  if (key == "disconnect_interval")
    return std::to_string(settings.disconnectInterval) + " s";
  if (key == "local_port")
    return settings.localPort > 0 ? std::to_string(settings.localPort) : std::string();
  if (key == "append_return")
    return settings.lineEnd.empty() ? "off (nothing after each chunk)"
                                    : "on (CR LF after each chunk)";
  if (key == "max_count")
    return std::to_string(settings.maxCount);
  if (key == "framing") {
    return settings.framing.framing == Framing::kLine ? "line (records kept whole)"
                                                      : "chunk (each chunk trimmed)";
  }
  if (key == "lowercase")
    return settings.framing.lowercase ? "on (A to Z lower-cased)" : "off (the case as sent)";
  if (key == "finish_on_close") {
    return settings.framing.finishOnClose ? "on (a closed connection's file is finished at once)"
                                          : "off (finished at the next rotation)";
  }
  // A key whose meaning this check does not spell out: the text it reads.
  return std::string(text);
}

// The notes for a value that may not do what its writer means.
std::vector<std::string> ValueNotes(std::string_view key, const Settings& settings,
                                    const std::string& text, bool fromFile) {
  std::vector<std::string> notes;
  if (IsStrictKey(key)) {
    if (fromFile && text.find_first_not_of(" \t") == std::string::npos)
      notes.push_back("empty: the default holds");
    return notes;
  }
  if (key == "status_file") {
    if (fromFile && text.empty())
      notes.push_back("empty: no status file is written, and --status has none to read");
    return notes;
  }
  const double number = NumericValue(text);
  if (fromFile && IsNumericKey(key)) {
    const bool integral = std::abs(number) < 9e15 && number == std::nearbyint(number);
    if (!integral || !IsPlainly(text, static_cast<std::int64_t>(number))) {
      notes.push_back(Quoted(text) + " is read as the number " + NumberText(number) +
                      (key == "append_return" || integral ? "" : ", rounded to a whole number"));
    }
  }
  if (key == "file_interval" && settings.fileInterval <= 0)
    notes.push_back(
        "timed rotation is off: files are finished only by max_count, at start "
        "and at stop");
  if (key == "disconnect_interval" && settings.disconnectInterval <= 0)
    notes.push_back("the periodic forced disconnect of the TCP sites is off");
  if (key == "local_port" && settings.localPort > 0 && settings.localPort < 1024)
    notes.push_back(
        "a privileged port (below 1024): the program needs the right to bind it "
        "(on Linux, root or CAP_NET_BIND_SERVICE)");
  return notes;
}

// The first refusal of `section` (of `key` alone, when given; of any key
// but `key`, when `other`).
const SettingError* RefusalOf(const LoadedSettings& file, std::string_view section,
                              std::string_view key = {}, bool other = false) {
  for (const SettingError& refusal : file.refused) {
    if (refusal.Section() != section)
      continue;
    if (key.empty() || (refusal.Key() == key) != other)
      return &refusal;
  }
  return nullptr;
}

void CheckSettings(platform::IniReader& reader, const LoadedSettings& file, ConfigReport& report) {
  StoredSettings stored{file.settings, file.health,     file.instance,
                        file.path,     file.hasForward, ProgramFolder(file.path)};
  // login_timeout is shown with the dial-out sites (CheckDial).
  std::vector<SettingRead> reads = file.ReadsOf(kSettingsSection);
  std::erase_if(reads, [](const SettingRead& read) { return read.key == kLoginTimeoutKey; });
  const SettingError* refusal = RefusalOf(file, kSettingsSection, kLoginTimeoutKey, true);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const SettingRead& read = reads[i];
    // A key absent from the file, read with a default no value can be (to
    // tell it from an empty one), shows no text.
    const bool sentinel = !read.InFile() && read.text.find('\n') != std::string::npos;
    CheckedSetting setting{read.key, sentinel ? std::string() : read.text, {}, read.line, {}};
    // The start stops at its refusal, the last key it read.
    if (refusal && i + 1 == reads.size()) {
      setting.notes.push_back("the start fails here: " + std::string(refusal->what()));
    } else {
      setting.value = ValueInWords(read.key, stored, read.text);
      setting.notes = ValueNotes(read.key, stored.settings, read.text, read.InFile());
    }
    report.settings.push_back(std::move(setting));
  }
  for (std::string_view key : SettingsKeys()) {
    // Read after the site table and [Forward], by the step of the dial-out
    // sites (CheckDial).
    if (key == kLoginTimeoutKey)
      continue;
    const bool read =
        std::any_of(reads.begin(), reads.end(), [&](const auto& each) { return each.key == key; });
    if (!read) {
      report.settings.push_back(CheckedSetting{
          std::string(key), {}, {}, 0, {"not read: the start fails before it (see the outcome)"}});
    }
  }

  std::vector<IniEntry> entries;
  try {
    entries = reader.SectionEntries(kSettingsSection);
  } catch (const std::exception&) {
    return;  // no such section: every key takes its default, as shown
  }
  for (const IniEntry& entry : entries) {
    const auto known = KnownKey(entry.key);
    if (!known) {
      report.lines.push_back(
          {entry.line, Kind::kSkipped, EntryText(entry), UnknownKeyReason(entry.key)});
      continue;
    }
    const std::optional<IniEntry> counting = reader.FindKey(kSettingsSection, entry.key);
    if (counting && counting->line != entry.line) {
      report.lines.push_back({entry.line, Kind::kSkipped, EntryText(entry),
                              std::string(*known) + " is given already on line " +
                                  std::to_string(counting->line) +
                                  ", which counts: this line is not read"});
    }
  }
}

// ---- The section "Sites" ----

bool HasLetter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Why a sender's address, which the system writes as four plain decimal
// numbers, can never equal `address`; nothing when it can.
std::optional<std::string> AddressProblem(std::string_view address) {
  const std::string never = ": no sender's address ever equals it, so this site never receives";
  if (address.empty())
    return "the address is empty" + never;
  if (address.front() == ' ' || address.back() == ' ' || address.front() == '\t' ||
      address.back() == '\t')
    return "the address " + Quoted(address) + " has a blank before or after it (before the " +
           "comma?)" + never;
  if (HasLetter(address))
    return Quoted(address) + " is a name or other text, not an IPv4 address in digits (names " +
           "are never looked up)" + never;
  int parts = 0;
  bool leadingZero = false;
  std::string_view rest = address;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return Quoted(address) + " is not an IPv4 address (four numbers from 0 to 255)" + never;
    leadingZero = leadingZero || (part.size() > 1 && part.front() == '0');
    ++parts;
    if (dot == std::string_view::npos)
      break;
    rest.remove_prefix(dot + 1);
  }
  if (parts != 4)
    return Quoted(address) + " is not an IPv4 address (four numbers from 0 to 255)" + never;
  if (leadingZero)
    return Quoted(address) + " has a leading zero; a sender's address is written without " + "one" +
           never;
  return std::nullopt;
}

std::string_view FirstPart(std::string_view text) {
  return text.substr(0, text.find(','));
}

// Whether a comma part after the first of `options` reads "udp" in any case.
bool UdpLaterThanSecond(std::string_view options) {
  for (std::size_t comma = options.find(','); comma != std::string_view::npos;
       comma = options.find(',')) {
    options.remove_prefix(comma + 1);
    if (EqualIgnoringAsciiCase(TrimBlanks(FirstPart(options)), "udp"))
      return true;
  }
  return false;
}

// Hears the site table being built and keeps what a person needs to know.
class SiteRecorder final : public SiteTableObserver {
 public:
  void Refused(const IniEntry& entry, const SettingError& error) override {
    lines.push_back(
        {entry.line, Kind::kRefused, EntryText(entry),
         RefusalReason(entry, error) + ": the start fails with " + Quoted(error.what())});
  }

  void Skipped(const IniEntry& entry, Skip why, std::int16_t siteNumber) override {
    std::string reason;
    if (why == Skip::kNumberTooLarge) {
      reason = "the key " + Quoted(entry.key) + " reads as site " + std::to_string(siteNumber) +
               ", and site numbers run to 999: the start skips this line";
    } else {
      reason = "the value " + Quoted(entry.value) + " holds fewer than three full stops, so " +
               "it is no IPv4 address: the start skips this line";
      if (HasLetter(FirstPart(entry.value)))
        reason += " (names are never looked up)";
    }
    lines.push_back({entry.line, Kind::kSkipped, EntryText(entry), std::move(reason)});
  }

  void Taken(const IniEntry& entry, const SiteEntry& site) override {
    addressLines_.emplace(site.address, entry.line);
    if (!site.udp)
      tcpLines_[site.number] = entry.line;
    auto note = [&](std::string reason) {
      lines.push_back({entry.line, Kind::kNote, EntryText(entry), std::move(reason)});
    };
    if (!IsPlainly(entry.key, site.number)) {
      note("the key " + Quoted(entry.key) + " is not a plain site number: it reads as site " +
           std::to_string(site.number));
    }
    if (site.number < 0)
      note("a negative site number: the service refuses every chunk this site sends");
    // A serial site's port is what it names: no sender's address.
    if (SerialPortOf(site.address))
      return;
    if (const auto problem = AddressProblem(site.address))
      note(*problem);
    if (!site.udp && entry.value.size() > site.address.size()) {
      // A TCP site whose value goes on after a comma.
      const std::string_view protocol = FirstPart(site.optionsText);
      if (EqualIgnoringAsciiCase(TrimBlanks(protocol), "udp")) {
        note(Quoted("," + std::string(protocol)) + " makes a TCP site: only \"udp\", in lower " +
             "case and with nothing around it, makes a UDP site");
      } else if (protocol.empty()) {
        note("nothing follows the comma: a TCP site");
      } else if (UdpLaterThanSecond(site.optionsText)) {
        note(
            "\"udp\" makes a UDP site only as the second comma part, right after the "
            "address: this is a TCP site");
      }
    }
  }

  std::vector<CheckedLine> lines;

 private:
  // Plain words for the start's refusal of `entry`, before its own error text.
  std::string RefusalReason(const IniEntry& entry, const SettingError& error) const;

  // The line of each address taken.
  std::map<std::string, std::int32_t, std::less<>> addressLines_;
  // The line of each TCP site number taken.
  std::map<std::int16_t, std::int32_t> tcpLines_;
};

std::string SiteRecorder::RefusalReason(const IniEntry& entry, const SettingError& error) const {
  std::optional<std::int16_t> number;
  try {
    number = RoundToInt16(NumericValue(entry.key));
  } catch (const std::exception&) {
  }
  if (!number) {
    return "the key " + Quoted(entry.key) + " reads as " + NumberText(NumericValue(entry.key)) +
           ", beyond any site number (even for a line that would be skipped)";
  }
  using ErrorKind = SettingError::Kind;
  const ErrorKind kind = error.ErrorKind();
  if (kind == ErrorKind::kDuplicateAddress) {
    const std::string_view address = FirstPart(entry.value);
    if (const auto earlier = addressLines_.find(std::string(address));
        earlier != addressLines_.end())
      return "the address " + Quoted(address) + " is given already on line " +
             std::to_string(earlier->second);
    return "a second site with the address of an earlier line";
  }
  // Each option reads on its own: the site table's rules of how they go
  // together refuse the line, and its error says which.
  if (kind == ErrorKind::kOptionsClash)
    return "the site's options do not go together";
  if (kind == ErrorKind::kUnknownOption || kind == ErrorKind::kInvalidOption) {
    return "the site option " + Quoted(error.Subject()) +
           (kind == ErrorKind::kUnknownOption ? " is unknown" : " is malformed or given twice") +
           ": the options after a site's address (and \"udp\") are name=value parts, and the "
           "ones a site takes are silence=SECONDS (a whole number, 0 turns the warning off), "
           "framing=chunk|line, lowercase=1|0, dial=PORT (1 to 65535: the service connects to "
           "the exchange), login=NAME (the section [Login NAME] a dial-out site logs in "
           "with) and, for a serial site, baud=50 to 4000000, data_bits=7|8, "
           "parity=none|even|odd, stop_bits=1|2 and flow=none|xonxoff|rtscts";
  }
  if (kind == ErrorKind::kInvalidKey && entry.value.starts_with(kSerialPrefix)) {
    return "a serial site needs a number from 1 to 999, written plainly, that no other TCP "
           "or serial site has";
  }
  if (error.Number() == RunTimeError::kTypeMismatch)
    return "the key " + Quoted(entry.key) + " of a TCP site is not a number as a whole";
  if (*number <= 0) {
    return "the key " + Quoted(entry.key) + " reads as site " + std::to_string(*number) +
           ", and a TCP site needs a number from 1 to 999";
  }
  if (const auto earlier = tcpLines_.find(*number); earlier != tcpLines_.end()) {
    return "TCP site " + std::to_string(*number) + " is given already on line " +
           std::to_string(earlier->second);
  }
  return "the start fails on this line";
}

void CheckSites(const LoadedSettings& file, SiteRecorder& recorder, ConfigReport& report) {
  for (const SiteEntry& site : file.sites.entries) {
    report.sites.push_back(CheckedSite{
        site.line, site.key, site.number, site.address, site.udp, site.optionsText,
        site.options.FramingWithin(file.settings.framing), site.options.dial, site.options.login,
        SerialPortOf(site.address) ? std::optional<SerialLine>(site.options.Line())
                                   : std::nullopt});
  }
  std::move(recorder.lines.begin(), recorder.lines.end(), std::back_inserter(report.lines));
}

// ---- The section "Forward" ----

// The secrets file the start reads.
std::string SecretsPathFor(const platform::IniReader& reader, const CheckEnvironment& environment) {
  return environment.secretsPath.empty()
             ? ProgramFolder(reader.Path()) + platform::PathSeparator() +
                   std::string(kSecretsFileName)
             : environment.secretsPath;
}

bool IsSecretKey(std::string_view key) {
  return EqualIgnoringAsciiCase(key, "password") || EqualIgnoringAsciiCase(key, "token");
}

bool IsSecretReference(std::string_view text) {
  return text.starts_with(kSecretOpen) && text.ends_with(kSecretClose);
}

// A value as it may be shown: a password or token written in plain text (which
// the start refuses) is never repeated.
std::string ShownForwardText(std::string_view key, std::string_view text) {
  if (IsSecretKey(key) && !text.empty() && !IsSecretReference(text))
    return "(plain text, not shown)";
  return std::string(text);
}

std::string ShownForwardEntry(const IniEntry& entry) {
  return entry.key + "=" + ShownForwardText(entry.key, entry.value);
}

// Where the instance keeps its files, as the start resolves them.
InstancePaths PathsOf(const LoadedSettings& file) {
  return ResolveInstancePaths(file.path, file.instance, file.health.statusFile,
                              platform::PathSeparator());
}

// The forwarder's cursor file: [Forward]'s state_file, else the instance's.
std::string CursorFileOf(const LoadedSettings& file) {
  if (file.forward && !file.forward->stateFile.empty())
    return file.forward->stateFile;
  return PathsOf(file).stateFile;
}

// What [Forward] and [Gather] read alike, in words: the servers and the
// login; none for another key.
std::optional<std::string> NatsValueInWords(std::string_view key,
                                            const std::vector<std::string>& servers,
                                            const NatsLogin& login) {
  const auto orNone = [](const std::string& text) { return text.empty() ? "none" : text; };
  if (key == "nats_servers") {
    std::string list;
    for (const auto& server : servers)
      list += (list.empty() ? "" : ", ") + server;
    return list;
  }
  if (key == "credentials")
    return orNone(login.credentialsFile);
  if (key == "user")
    return orNone(login.user);
  if (key == "tls_ca") {
    if (!login.tlsCa.empty())
      return login.tlsCa;
    const bool anyTls = std::any_of(servers.begin(), servers.end(), [](const std::string& url) {
      return url.starts_with("tls://");
    });
    return anyTls ? "the system's certificate authorities" : "none (no tls:// server)";
  }
  return std::nullopt;
}

std::string ForwardValueInWords(std::string_view key, const ForwardSettings& forward, bool fromFile,
                                const std::string& cursorFile, bool instanceCursors) {
  if (auto words = NatsValueInWords(key, forward.servers, forward.login))
    return *words;
  if (key == "stream")
    return forward.stream;
  if (key == "subject_prefix")
    return forward.subjectPrefix;
  if (key == "instance")
    return forward.instance + (fromFile ? "" : " (the host name)");
  if (key == "state_file" && !forward.stateFile.empty())
    return cursorFile;
  if (key == "state_file") {
    return cursorFile +
           (instanceCursors ? " (the main section's state_file)" : " (beside the settings file)");
  }
  return {};
}

// A password or token that the start took: the name of its secret.
std::string SecretInWords(std::string_view text) {
  if (!IsSecretReference(text))
    return "none";
  return "the secret " + std::string(SecretName(text).value_or("")) + " of the secrets file";
}

std::string SecretsState(const std::string& path, bool asked) {
  std::string state;
  try {
    const auto text = platform::ReadPrivateFile(path);
    if (!text) {
      state = "none";
    } else {
      const auto secrets = ParseSecrets(*text);
      state = "private to this user, " + std::to_string(secrets.size()) +
              (secrets.size() == 1 ? " secret" : " secrets");
    }
  } catch (const std::exception& failure) {
    state = std::string("refused: ") + failure.what();
  }
  return state + (asked ? "" : "; not read by the start: no key names a secret");
}

// The entry on `line` of `section`; nothing when none stands there.
std::optional<IniEntry> EntryOnLine(platform::IniReader& reader, std::string_view section,
                                    std::int32_t line) {
  try {
    for (IniEntry& entry : reader.SectionEntries(section)) {
      if (entry.line == line)
        return std::move(entry);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void CheckForward(platform::IniReader& reader, const LoadedSettings& file,
                  const CheckEnvironment& environment, ConfigReport& report) {
  if (!file.hasForward)
    return;  // no such section: forwarding stays off
  CheckedForward forward;
  forward.line = HeaderLine(reader.Outline(), kForwardSection);
  const std::string cursorFile = CursorFileOf(file);
  forward.secretsPath = SecretsPathFor(reader, environment);

  // Every unknown key, then the first refused value.
  const SettingError* valueRefusal = nullptr;
  std::optional<IniEntry> blamed;
  for (const SettingError& refusal : file.refused) {
    if (refusal.Section() != kForwardSection)
      continue;
    if (refusal.ErrorKind() == SettingError::Kind::kUnknownKey) {
      forward.refusedLines.push_back(refusal.Line());
      report.lines.push_back({refusal.Line(), Kind::kRefused, refusal.Key() + "=(not shown)",
                              "the forwarder knows no key " + Quoted(refusal.Key()) + " in [" +
                                  std::string(kForwardSection) + "]"});
    } else if (refusal.ErrorKind() != SettingError::Kind::kNotAvailable && !valueRefusal) {
      valueRefusal = &refusal;
      // A key the file lacks that failed as it was read (no servers, no usable
      // host name) is the section's fault, shown on no line of its own.
      blamed = EntryOnLine(reader, kForwardSection, refusal.Line());
      if (blamed) {
        forward.refusedLines.push_back(blamed->line);
        report.lines.push_back({blamed->line, Kind::kRefused, ShownForwardEntry(*blamed),
                                "the start fails with " + Quoted(refusal.what())});
      }
    }
  }

  const std::vector<SettingRead> reads = file.ReadsOf(kForwardSection);
  for (std::string_view key : ForwardKeys()) {
    const auto read = std::find_if(reads.rbegin(), reads.rend(),
                                   [&](const auto& each) { return each.key == key; });
    CheckedSetting setting{std::string(key), {}, {}, 0, {}};
    if (read == reads.rend()) {
      setting.notes.push_back("not read: the start fails before it (see the outcome)");
      forward.settings.push_back(std::move(setting));
      continue;
    }
    setting.text = ShownForwardText(key, read->text);
    setting.line = read->line;
    if (file.forward) {
      setting.value = IsSecretKey(key)
                          ? SecretInWords(read->text)
                          : ForwardValueInWords(key, *file.forward, read->InFile(), cursorFile,
                                                !file.instance.stateFile.empty());
    } else if (blamed && read->line == blamed->line) {
      setting.notes.push_back("the start fails here: " + std::string(valueRefusal->what()));
    }
    forward.settings.push_back(std::move(setting));
  }
  forward.secretsState = SecretsState(forward.secretsPath, file.forwardAskedSecrets);
  report.forward = std::move(forward);
}

// ---- The section "Gather" ----

std::string GatherValueInWords(std::string_view key, const GatherSettings& gather, bool fromFile,
                               const std::string& programFolder) {
  if (auto words = NatsValueInWords(key, gather.servers, gather.login))
    return *words;
  if (key == "stream")
    return gather.stream;
  if (key == "subjects")
    return gather.subjects;
  if (key == "consumer")
    return gather.consumer + (fromFile ? "" : " (from the host name)");
  if (key == "folder") {
    return gather.folder.empty()
               ? programFolder + platform::PathSeparator() + std::string(kGatherFolderName) +
                     " (beside the settings file)"
               : gather.folder;
  }
  if (key == "start")
    return gather.startAll ? "all: a new consumer gathers all the stream holds"
                           : "new: a new consumer gathers only what comes after it";
  if (key == "gap_timeout")
    return std::to_string(gather.gapTimeout.count()) + " s";
  return {};
}

void CheckGather(platform::IniReader& reader, const LoadedSettings& file,
                 const CheckEnvironment& environment, ConfigReport& report) {
  if (!file.hasGather)
    return;  // no such section: gathering stays off
  CheckedForward gather;
  gather.line = HeaderLine(reader.Outline(), kGatherSection);
  const std::string programFolder = ProgramFolder(file.path);
  gather.secretsPath = SecretsPathFor(reader, environment);
  const SettingError* valueRefusal = nullptr;
  std::optional<IniEntry> blamed;
  for (const SettingError& refusal : file.refused) {
    if (refusal.Section() != kGatherSection)
      continue;
    if (refusal.ErrorKind() == SettingError::Kind::kUnknownKey) {
      gather.refusedLines.push_back(refusal.Line());
      report.lines.push_back({refusal.Line(), Kind::kRefused, refusal.Key() + "=(not shown)",
                              "the gatherer knows no key " + Quoted(refusal.Key()) + " in [" +
                                  std::string(kGatherSection) + "]"});
    } else if (refusal.ErrorKind() != SettingError::Kind::kNotAvailable && !valueRefusal) {
      valueRefusal = &refusal;
      blamed = EntryOnLine(reader, kGatherSection, refusal.Line());
      if (blamed) {
        gather.refusedLines.push_back(blamed->line);
        report.lines.push_back({blamed->line, Kind::kRefused, ShownForwardEntry(*blamed),
                                "the start fails with " + Quoted(refusal.what())});
      }
    }
  }
  const std::vector<SettingRead> reads = file.ReadsOf(kGatherSection);
  for (const SettingRow& row : SettingTable()) {
    if (row.section != kGatherSection || row.place != SettingPlace::kKey)
      continue;
    const std::string_view key = row.name;
    const auto read = std::find_if(reads.rbegin(), reads.rend(),
                                   [&](const auto& each) { return each.key == key; });
    CheckedSetting setting{std::string(key), {}, {}, 0, {}};
    if (read == reads.rend()) {
      setting.notes.push_back("not read: the start fails before it (see the outcome)");
      gather.settings.push_back(std::move(setting));
      continue;
    }
    setting.text = ShownForwardText(key, read->text);
    setting.line = read->line;
    if (file.gather) {
      setting.value = IsSecretKey(key)
                          ? SecretInWords(read->text)
                          : GatherValueInWords(key, *file.gather, read->InFile(), programFolder);
    } else if (blamed && read->line == blamed->line) {
      setting.notes.push_back("the start fails here: " + std::string(valueRefusal->what()));
    }
    gather.settings.push_back(std::move(setting));
  }
  gather.secretsState = SecretsState(gather.secretsPath, file.gatherAskedSecrets);
  report.gather = std::move(gather);
}

// ---- Dial-out sites and their login sections ----

// login_timeout as the start reads it, for every file; with dial-out sites,
// the login sections they name.
void CheckDial(platform::IniReader& reader, const LoadedSettings& file,
               const CheckEnvironment& environment, ConfigReport& report) {
  CheckedSetting timeout{std::string(kLoginTimeoutKey), {}, {}, 0, {}};
  const SettingError* refusal = RefusalOf(file, kSettingsSection, kLoginTimeoutKey);
  if (refusal) {
    timeout.notes.push_back("the start fails here: " + std::string(refusal->what()));
  } else {
    timeout.value = std::to_string(file.dial.loginTimeout) + " s for each expect step";
  }
  const bool dials = std::any_of(file.sites.entries.begin(), file.sites.entries.end(),
                                 [](const SiteEntry& site) { return site.options.dial; });
  const std::vector<SettingRead> reads = file.ReadsOf(kSettingsSection);
  const auto read = std::find_if(reads.rbegin(), reads.rend(),
                                 [](const auto& each) { return each.key == kLoginTimeoutKey; });
  if (read != reads.rend() && read->InFile()) {
    timeout.line = read->line;
    timeout.text = read->text;
    if (TrimBlanks(read->text).empty())
      timeout.notes.push_back("empty: the default holds");
    if (!dials && !refusal)
      timeout.notes.push_back("no site dials out (dial=PORT), so no login waits");
  }
  report.settings.push_back(std::move(timeout));
  if (!dials)
    return;

  CheckedDial dial;
  dial.secretsPath = SecretsPathFor(reader, environment);
  for (const auto& site : report.sites) {
    if (!site.login || !site.dial)
      continue;
    auto login = std::find_if(dial.logins.begin(), dial.logins.end(),
                              [&](const auto& each) { return each.name == *site.login; });
    if (login == dial.logins.end())
      login = dial.logins.insert(dial.logins.end(), CheckedLogin{*site.login, 0, {}, {}, {}});
    login->sites.push_back(site.key);
  }
  const platform::IniOutline outline = reader.Outline();
  for (auto& login : dial.logins) {
    const std::string section = std::string(kLoginSectionPrefix) + login.name;
    login.line = HeaderLine(outline, section);
    if (const auto script = file.dial.logins.find(login.name); script != file.dial.logins.end()) {
      for (const auto& step : script->second.steps)
        login.steps.push_back(step.shown);
      continue;
    }
    const auto refused = file.loginRefusals.find(login.name);
    if (refused == file.loginRefusals.end())
      continue;
    const SettingError& error = refused->second;
    login.failure = error.what();
    // The step it names, the site line that names a missing section, or the
    // empty section's header.
    CheckedLine line{error.Line(), Kind::kRefused, "[" + section + "]",
                     "the start fails with " + Quoted(login.failure)};
    if (const auto entry = EntryOnLine(reader, error.Section(), error.Line()))
      line.text = EntryText(*entry);
    else if (error.Section() == kSitesSection)
      line.text.clear();
    dial.refusedLines.push_back(line.line);
    report.lines.push_back(std::move(line));
  }
  if (file.loginsAskedSecrets)
    dial.secretsState = SecretsState(dial.secretsPath, true);
  report.dial = std::move(dial);
}

// ---- The file's layout ----

// Whether the start reads the section `name`: its own, and the login
// sections that its dial-out sites name.
bool KnownSection(std::string_view name, const ConfigReport& report) {
  if (EqualIgnoringAsciiCase(name, kSettingsSection) ||
      EqualIgnoringAsciiCase(name, kSitesSection) ||
      EqualIgnoringAsciiCase(name, kForwardSection) ||
      EqualIgnoringAsciiCase(name, kGatherSection)) {
    return true;
  }
  if (!report.dial)
    return false;
  return std::any_of(
      report.dial->logins.begin(), report.dial->logins.end(), [&](const auto& login) {
        return EqualIgnoringAsciiCase(name, std::string(kLoginSectionPrefix) + login.name);
      });
}

// Why the start reads no section `name`.
std::string UnreadSectionReason(std::string_view name) {
  const std::string_view prefix = name.substr(0, kLoginSectionPrefix.size());
  if (EqualIgnoringAsciiCase(prefix, kLoginSectionPrefix)) {
    return "no dial-out site names this login (login=" +
           std::string(name.substr(kLoginSectionPrefix.size())) +
           " after dial=PORT): the start does not read its steps";
  }
  return "the service reads no section of this name: its entries are not used";
}

void CheckLayout(platform::IniReader& reader, ConfigReport& report) {
  platform::IniOutline outline;
  try {
    outline = reader.Outline();
  } catch (const std::exception&) {
    return;  // the settings step has reported the file's failure
  }
  std::vector<platform::IniHeader> seen;
  for (const auto& header : outline.headers) {
    const std::string text = "[" + header.name + "]";
    const auto earlier = std::find_if(seen.begin(), seen.end(), [&](const auto& each) {
      return EqualIgnoringAsciiCase(each.name, header.name);
    });
    if (earlier != seen.end()) {
      report.lines.push_back({header.line, Kind::kNote, text,
                              "a repeated section: its entries are merged with those of the [" +
                                  earlier->name + "] on line " + std::to_string(earlier->line) +
                                  ", in file order"});
      continue;
    }
    seen.push_back(header);
    if (!KnownSection(header.name, report))
      report.lines.push_back({header.line, Kind::kSkipped, text, UnreadSectionReason(header.name)});
  }
  try {
    for (const IniEntry& entry : reader.SectionEntries("")) {
      report.lines.push_back({entry.line, Kind::kSkipped, EntryText(entry),
                              "an entry before any [section] header: the service reads none"});
    }
  } catch (const std::exception&) {
  }
  for (const auto& ignored : outline.ignored) {
    report.lines.push_back(
        {ignored.line, Kind::kSkipped, ignored.text,
         ignored.kind == platform::IniIgnoredLine::Kind::kUnclosedHeader
             ? "a \"[\" without its \"]\" is no section header: the reader passes over it, and "
               "the lines after it stay in the section before"
             : "neither key=value, a [section] header nor a comment: the reader passes over it"});
  }
}

// The folder of `path`; "." for a bare name.
std::string FolderOf(const std::string& path) {
  const std::size_t end = path.find_last_of("/\\");
  return end == std::string::npos ? std::string(".") : path.substr(0, end == 0 ? 1 : end);
}

// A note on `setting`, whose value is the path of a file the service keeps,
// when the machine cannot hold that file where it goes.
void NoteFolder(std::vector<CheckedSetting>& settings, std::string_view key,
                const std::string& path, std::string_view consequence,
                const CheckEnvironment& environment) {
  if (!environment.folderProblem)
    return;
  const auto setting = std::find_if(settings.begin(), settings.end(),
                                    [&](const auto& each) { return each.key == key; });
  if (setting == settings.end() || setting->value.empty())
    return;
  const std::string problem = environment.folderProblem(FolderOf(path));
  if (!problem.empty())
    setting->notes.push_back(problem + ": " + std::string(consequence));
}

// The status file's and the cursor file's folders, which the start does not
// need but the running service writes into.
void CheckFolders(const LoadedSettings& file, const CheckEnvironment& environment,
                  ConfigReport& report) {
  if (const auto status = PathsOf(file).statusFile) {
    NoteFolder(report.settings, "status_file", *status,
               "the service reports that it cannot write the status file, and goes on",
               environment);
  }
  if (report.forward && file.forward) {
    NoteFolder(report.forward->settings, "state_file", CursorFileOf(file),
               "the forwarder cannot keep its cursors there", environment);
  }
}

// The files and folders as the service's own account finds them: a settings
// file it cannot read fails its start before anything else, a data folder it
// cannot make fails it too; folders it cannot write in are noted.
void CheckAsTheAccount(const LoadedSettings& file, const CheckEnvironment& environment,
                       ConfigReport& report) {
  const platform::AccountView* account = environment.account;
  if (!account)
    return;
  if (auto reason = account->CannotRead(report.path); !reason.empty()) {
    report.failure = reason + ": the service cannot read its settings";
    report.failureLine = 0;
    return;
  }
  const auto note = [&](const std::string& folder, std::string_view what) {
    if (auto reason = account->CannotWriteIn(folder); !reason.empty())
      report.machine.push_back(reason + ": " + std::string(what));
  };
  if (!environment.dataFolder.empty()) {
    const std::string data = environment.dataFolder.substr(0, environment.dataFolder.size() - 1);
    const std::size_t before = report.machine.size();
    note(data, "the service cannot keep its call records there");
    // A folder it would have to make first is the start's failure.
    if (report.machine.size() > before && environment.folderProblem &&
        !environment.folderProblem(data).empty())
      KeepFirstFailure(report, report.machine.back(), 0);
  }
  if (const auto status = PathsOf(file).statusFile)
    note(FolderOf(*status), "the service cannot write its status file there");
  if (file.forward)
    note(FolderOf(CursorFileOf(file)), "the forwarder cannot keep its cursors there");
}

}  // namespace

ConfigReport CheckConfig(platform::IniReader& reader, const CheckEnvironment& environment) {
  ConfigReport report;
  report.path = reader.Path();
  SiteRecorder recorder;
  LoadedSettings file;
  try {
    file =
        LoadSettings(reader,
                     {environment.hostName, SecretsFileLookup(SecretsPathFor(reader, environment)),
                      ForwardingAvailable()},
                     &recorder);
    // A file that cannot be used has nothing more to show.
    if (file.reads.empty()) {
      report.failure = file.refused.empty() ? std::string() : file.refused.front().what();
      return report;
    }
    reader.Outline();
  } catch (const std::exception& failure) {
    report.failure = failure.what();
    return report;
  }
  CheckSettings(reader, file, report);
  // Shown even after a failure in the settings, where the start would stop, so
  // that one check finds the site lines too.
  CheckSites(file, recorder, report);
  CheckForward(reader, file, environment, report);
  CheckGather(reader, file, environment, report);
  CheckDial(reader, file, environment, report);
  CheckLayout(reader, report);
  CheckFolders(file, environment, report);
  std::stable_sort(report.lines.begin(), report.lines.end(),
                   [](const auto& a, const auto& b) { return a.line < b.line; });
  if (!file.Usable()) {
    report.failure = file.refused.front().what();
    report.failureLine = file.refused.front().Line();
  }
  CheckAsTheAccount(file, environment, report);
  KeepFirstFailure(report, environment.dataFolderFailure, 0);
  // The start listens last, once everything before has passed.
  if (report.StartSucceeds() && environment.portFailure) {
    const auto local =
        std::find_if(report.settings.begin(), report.settings.end(),
                     [](const auto& setting) { return setting.key == "local_port"; });
    KeepFirstFailure(report, environment.portFailure(file.settings.localPort),
                     local == report.settings.end() ? 0 : local->line);
  }
  return report;
}

}  // namespace pbx
