#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

namespace pbx {

/// The section of the settings file that holds the service's own keys.
inline constexpr std::string_view kSettingsSection = "TCP Server Service";
/// The section of the settings file that lists the sites.
inline constexpr std::string_view kSitesSection = "Sites";
/// The section of the forwarder's keys; its absence leaves forwarding off.
inline constexpr std::string_view kForwardSection = "Forward";
/// The section of the gatherer's keys; its absence leaves gathering off.
inline constexpr std::string_view kGatherSection = "Gather";
/// The sections of login steps, "Login NAME"; the table names them by this.
inline constexpr std::string_view kLoginSectionName = "Login NAME";

/// How the text of a setting is read.
enum class SettingType {
  /// The numeric value of the text, as the five classic keys have always
  /// been read: the leading number (blanks skipped, the full stop as decimal
  /// point, 0 when there is none), rounded half to even. Never a value error.
  kLenientNumber,
  /// The numeric value as kLenientNumber reads it; anything but 0 is on.
  kLenientSwitch,
  /// A plain decimal whole number, blanks around it ignored, from `least` to
  /// `most`; anything else is refused. Empty keeps the default.
  kWholeNumber,
  /// One of `choices` (written "a|b"), blanks around it ignored; anything
  /// else is refused. Empty keeps the default.
  kChoice,
  /// A file path, taken as written.
  kPath,
  /// Any text.
  kText,
  /// One token of a NATS subject: no dots, "*", ">" or blanks.
  kSubjectToken,
  /// "{secret:NAME}", NAME a line of the secrets file; never the value itself.
  kSecret,
  /// nats:// or tls:// URLs, comma-separated.
  kServerList,
  /// The address of a site: an IPv4 address, then ",udp" and options.
  kSiteEntry,
  /// expect:TEXT or send:TEXT.
  kLoginStep,
};

/// Where a setting is written.
enum class SettingPlace {
  kKey,         ///< a key=value line of its section
  kSiteOption,  ///< a name=value comma part of a site's entry, after its address
  kEntry,       ///< a line of a section whose keys the writer chooses (sites, steps)
};

/// One setting: everything the reading, --check-config and the documents know
/// of it. The order of the table is the order a start reads the settings in.
struct SettingRow {
  std::string_view section;
  /// The key or option name as the service spells it; for kEntry what the key
  /// stands for ("SITE", "N").
  std::string_view name;
  SettingPlace place = SettingPlace::kKey;
  SettingType type = SettingType::kText;
  /// The bounds of a kWholeNumber (and what a lenient number's socket or
  /// counter takes); least > most: unbounded.
  std::int64_t least = 1;
  std::int64_t most = 0;
  /// "a|b" for a kChoice.
  std::string_view choices = {};
  /// The text a start reads when the key is absent (a file may write it to
  /// the same effect); empty for a key whose absence means `absentMeaning`.
  std::string_view defaultText = {};
  /// What the absence of the setting means, in words, when defaultText does
  /// not say it alone (the host name, none, beside the program, required).
  std::string_view absentMeaning = {};
  /// One sentence: what the setting does.
  std::string_view description = {};
  /// A line as a settings file may write it: "file_interval=600",
  /// "12=10.1.2.3,silence=1800".
  std::string_view example = {};

  constexpr bool Bounded() const noexcept { return least <= most; }
  constexpr bool Lenient() const noexcept {
    return type == SettingType::kLenientNumber || type == SettingType::kLenientSwitch;
  }
};

namespace setting_table {

using enum SettingPlace;
using enum SettingType;

inline constexpr std::int64_t kMost32 = 2147483647;

// clang-format off
inline constexpr SettingRow kTable[] = {
    // [TCP Server Service]: the five classic keys, read leniently.
    {kSettingsSection, "file_interval", kKey, kLenientNumber, -2147483648LL, kMost32, {}, "600", {},
     "Seconds between rotations: every open file is closed and renamed to .dat; 0 or less turns the timed rotation off.",
     "file_interval=600"},
    {kSettingsSection, "disconnect_interval", kKey, kLenientNumber, -2147483648LL, kMost32, {}, "28800", {},
     "Seconds between forced disconnects of every TCP site, which then connects anew; 0 or less turns them off.",
     "disconnect_interval=28800"},
    {kSettingsSection, "local_port", kKey, kLenientNumber, 1, 65535, {}, "5005", {},
     "The TCP and UDP port the exchanges send to; a value that reads as 0 is refused.",
     "local_port=5005"},
    {kSettingsSection, "append_return", kKey, kLenientSwitch, 1, 0, {}, "0", {},
     "Anything but 0 writes CR LF after every received chunk (chunk framing only).",
     "append_return=0"},
    {kSettingsSection, "max_count", kKey, kLenientNumber, -32768, 32767, {}, "0", {},
     "Received chunks between count-driven rotations; 0 or less rotates on the timer only.",
     "max_count=0"},
    // The health keys, read strictly.
    {kSettingsSection, "silence_interval", kKey, kWholeNumber, 0, kMost32, {}, "0", {},
     "Seconds without data after which a site is reported silent; 0 turns the warning off.",
     "silence_interval=1800"},
    {kSettingsSection, "status_file", kKey, kPath, 1, 0, {}, "pbxcollector.prom", {},
     "Where the status file (the sites' health in the Prometheus text format, read by --status) goes; a relative path is taken from the settings file's folder (the program's, without --config), and an empty value writes no status file.",
     "status_file=/var/lib/pbxcollector/pbxcollector.prom"},
    {kSettingsSection, "status_interval", kKey, kWholeNumber, 1, kMost32, {}, "15", {},
     "Seconds between two writes of the status file.",
     "status_interval=15"},
    {kSettingsSection, "keepalive_interval", kKey, kWholeNumber, 0, kMost32, {}, "0", {},
     "Seconds of quiet on a site's TCP connection before the system probes it; 0 leaves keep-alive off (a dial-out link probes after 60 s then).",
     "keepalive_interval=60"},
    {kSettingsSection, "finished_files_warning", kKey, kWholeNumber, 0, kMost32, {}, "0", {},
     "A warning, at most once a day, while the data folder holds more finished .dat files than this; 0 turns it off.",
     "finished_files_warning=10000"},
    {kSettingsSection, "framing", kKey, kChoice, 1, 0, "chunk|line", "chunk", {},
     "How a site's stream becomes file text: chunk cleans and writes each received chunk on its own, line keeps every record whole and exact.",
     "framing=line"},
    {kSettingsSection, "lowercase", kKey, kChoice, 1, 0, "1|0", "1", {},
     "1 lower-cases A to Z, 0 keeps the case as sent.",
     "lowercase=0"},
    {kSettingsSection, "finish_on_close", kKey, kChoice, 1, 0, "1|0", "0", {},
     "1 finishes a site's file (renames it to .dat) as soon as the exchange's close of its TCP connection has brought it to disk; 0 leaves it to the next rotation.",
     "finish_on_close=1"},
    // Where the instance keeps its files, so that one program serves several.
    {kSettingsSection, "data_folder", kKey, kPath, 1, 0, {}, "data", {},
     "The folder of the site files; a relative path is taken from the settings file's folder (the program's, without --config).",
     "data_folder=/var/lib/pbxcollector/data"},
    {kSettingsSection, "state_file", kKey, kPath, 1, 0, {}, "pbxcollector.cursors", {},
     "Where the forwarder keeps its cursors (with [Forward]); a relative path is taken from the settings file's folder, and a state_file in [Forward] takes its place.",
     "state_file=/var/lib/pbxcollector/pbxcollector.cursors"},
    {kSettingsSection, "login_timeout", kKey, kWholeNumber, 1, kMost32, {}, "10", {},
     "Seconds each expect step of a dial-out site's login waits for its text.",
     "login_timeout=10"},

    // [Sites]: one entry per exchange, and the options after its address.
    {kSitesSection, "SITE", kEntry, kSiteEntry, 1, 999, {}, {}, "no site",
     "One line per exchange: the site number (1 to 999) = the exchange's IPv4 address, then \",udp\" for an exchange that sends datagrams, then the site's options; or serial:PORT for an exchange on a serial port (a device path, COM3), then its options.",
     "12=10.1.2.3"},
    {kSitesSection, "silence", kSiteOption, kWholeNumber, 0, kMost32, {}, {}, "what silence_interval says",
     "Seconds without data after which this site is reported silent; 0 turns the warning off for it.",
     "12=10.1.2.3,silence=1800"},
    {kSitesSection, "framing", kSiteOption, kChoice, 1, 0, "chunk|line", {}, "what framing says",
     "How this site's stream becomes file text.",
     "12=10.1.2.3,framing=line"},
    {kSitesSection, "lowercase", kSiteOption, kChoice, 1, 0, "1|0", {}, "what lowercase says",
     "1 lower-cases this site's A to Z, 0 keeps its case as sent.",
     "13=10.1.2.4,udp,lowercase=0"},
    {kSitesSection, "dial", kSiteOption, kWholeNumber, 1, 65535, {}, {}, "the exchange connects to the service",
     "The TCP port of the exchange at the site's address, which the service connects to instead of waiting for the exchange to connect (a TCP site with an IPv4 address in digits).",
     "21=10.1.2.5,dial=1752"},
    {kSitesSection, "login", kSiteOption, kText, 1, 0, {}, {}, "no login",
     "The NAME of the section [Login NAME] whose steps open each link of a dial-out site.",
     "21=10.1.2.5,dial=1752,login=pbx"},
    {kSitesSection, "baud", kSiteOption, kWholeNumber, 50, 4000000, {}, "9600", {},
     "The bits per second of a serial site's line (serial:PORT), as the exchange's port sends them; Linux takes the standard rates only.",
     "3=serial:/dev/ttyUSB0,baud=1200"},
    {kSitesSection, "data_bits", kSiteOption, kChoice, 1, 0, "7|8", "8", {},
     "The data bits of each character on a serial site's line.",
     "3=serial:/dev/ttyUSB0,data_bits=7"},
    {kSitesSection, "parity", kSiteOption, kChoice, 1, 0, "none|even|odd", "none", {},
     "The parity bit of a serial site's line.",
     "3=serial:/dev/ttyUSB0,parity=even"},
    {kSitesSection, "stop_bits", kSiteOption, kChoice, 1, 0, "1|2", "1", {},
     "The stop bits after each character on a serial site's line.",
     "3=serial:/dev/ttyUSB0,stop_bits=2"},
    {kSitesSection, "flow", kSiteOption, kChoice, 1, 0, "none|xonxoff|rtscts", "none", {},
     "How a serial site's line holds the exchange back: none, xonxoff (XON/XOFF characters) or rtscts (the RTS and CTS wires).",
     "3=serial:COM3,flow=rtscts"},

    // [Login NAME]: the steps of a dial-out site's login.
    {kLoginSectionName, "N", kEntry, kLoginStep, 1, kMost32, {}, {}, "no step",
     "Step N (1, 2, 3 ... without a gap): expect:TEXT waits until the exchange has sent TEXT, send:TEXT sends it; TEXT takes the escapes \\r, \\n, \\t, \\\\ and \\xHH, and a send may hold {secret:NAME}.",
     "1=expect:Login:"},

    // [Forward]: only to forward the records to a NATS JetStream stream.
    {kForwardSection, "nats_servers", kKey, kServerList, 1, 0, {}, {}, "required",
     "The NATS servers, nats:// or tls:// URLs, comma-separated, without a login.",
     "nats_servers=tls://nats1.example.net:4222, tls://nats2.example.net:4222"},
    {kForwardSection, "stream", kKey, kSubjectToken, 1, 0, {}, "PBX", {},
     "The JetStream stream the records go to.",
     "stream=PBX"},
    {kForwardSection, "subject_prefix", kKey, kSubjectToken, 1, 0, {}, "pbx", {},
     "The first token of every subject: <prefix>.<instance>.<site>.",
     "subject_prefix=pbx"},
    {kForwardSection, "instance", kKey, kSubjectToken, 1, 0, {}, {}, "the host name up to its first dot",
     "This collector's name in subjects and message ids.",
     "instance=branch1"},
    {kForwardSection, "credentials", kKey, kPath, 1, 0, {}, {}, "none",
     "A NATS credentials file (JWT and seed); one of credentials, user and password, or token.",
     "credentials=/etc/pbxcollector/collector.creds"},
    {kForwardSection, "user", kKey, kText, 1, 0, {}, {}, "none",
     "The user to log in as, with password.",
     "user=collector"},
    {kForwardSection, "password", kKey, kSecret, 1, 0, {}, {}, "none",
     "The user's password, as the name of a secret in pbxcollector.secrets.",
     "password={secret:nats_password}"},
    {kForwardSection, "token", kKey, kSecret, 1, 0, {}, {}, "none",
     "A token to log in with, as the name of a secret in pbxcollector.secrets.",
     "token={secret:nats_token}"},
    {kForwardSection, "tls_ca", kKey, kPath, 1, 0, {}, {}, "the system's certificate authorities",
     "The certificate authorities a tls:// server is checked against; only with tls:// servers.",
     "tls_ca=/etc/pbxcollector/nats-ca.pem"},
    {kForwardSection, "state_file", kKey, kPath, 1, 0, {}, {}, "what state_file in [TCP Server Service] says",
     "Where the forwarder keeps its cursors: an absolute path.",
     "state_file=/var/lib/pbxcollector/forward.cursors"},

    // [Gather]: only to gather the branches' files back out of the stream.
    {kGatherSection, "nats_servers", kKey, kServerList, 1, 0, {}, {}, "required",
     "The NATS servers to gather from, nats:// or tls:// URLs, comma-separated, without a login.",
     "nats_servers=tls://nats1.example.net:4222, tls://nats2.example.net:4222"},
    {kGatherSection, "stream", kKey, kSubjectToken, 1, 0, {}, "PBX", {},
     "The JetStream stream the branches forward to.",
     "stream=PBX"},
    {kGatherSection, "subjects", kKey, kText, 1, 0, {}, "pbx.>", {},
     "The subjects gathered: the branches' <prefix>.<instance>.<site>, wildcards allowed.",
     "subjects=pbx.>"},
    {kGatherSection, "consumer", kKey, kSubjectToken, 1, 0, {}, {}, "gather- and the host name up to its first dot",
     "The durable consumer's name: one name, one copy of every file; two gatherers never share one.",
     "consumer=gather-hq1"},
    {kGatherSection, "folder", kKey, kPath, 1, 0, {}, {}, "gathered beside the settings file",
     "Where the gathered files go, one folder per branch instance: an absolute path.",
     "folder=/srv/pbx/gathered"},
    {kGatherSection, "start", kKey, kChoice, 1, 0, "all|new", "all", {},
     "What a new consumer gathers: all the stream holds, or only what comes after it was made.",
     "start=all"},
    {kGatherSection, "gap_timeout", kKey, kWholeNumber, 1, kMost32, {}, "3600", {},
     "Seconds a gap in a gathered file may stay open before it is reported.",
     "gap_timeout=3600"},
    {kGatherSection, "credentials", kKey, kPath, 1, 0, {}, {}, "none",
     "A NATS credentials file (JWT and seed); one of credentials, user and password, or token.",
     "credentials=/etc/pbxcollector/gatherer.creds"},
    {kGatherSection, "user", kKey, kText, 1, 0, {}, {}, "none",
     "The user to log in as, with password.",
     "user=gatherer"},
    {kGatherSection, "password", kKey, kSecret, 1, 0, {}, {}, "none",
     "The user's password, as the name of a secret in pbxcollector.secrets.",
     "password={secret:gather_password}"},
    {kGatherSection, "token", kKey, kSecret, 1, 0, {}, {}, "none",
     "A token to log in with, as the name of a secret in pbxcollector.secrets.",
     "token={secret:gather_token}"},
    {kGatherSection, "tls_ca", kKey, kPath, 1, 0, {}, {}, "the system's certificate authorities",
     "The certificate authorities a tls:// server is checked against; only with tls:// servers.",
     "tls_ca=/opt/pbxcollector/nats-ca.pem"},
};
// clang-format on

}  // namespace setting_table

/// Every setting, in the order a start reads them: [TCP Server Service],
/// [Sites] and its options, [Login NAME], [Forward], [Gather].
constexpr std::span<const SettingRow> SettingTable() noexcept {
  return setting_table::kTable;
}

/// The setting `name` of `section` (a site option or entry by its place).
/// Throws std::logic_error for a setting the table lacks, which in a constant
/// expression fails the build: a reader names only settings of the table.
constexpr const SettingRow& SettingOf(std::string_view section, std::string_view name,
                                      SettingPlace place = SettingPlace::kKey) {
  for (const SettingRow& row : setting_table::kTable) {
    if (row.section == section && row.name == name && row.place == place)
      return row;
  }
  throw std::logic_error("no such setting in the table");
}

/// The default text of `row` as a whole number: its leading decimal digits;
/// 0 when it has none. Never throws.
constexpr std::int32_t DefaultNumber(const SettingRow& row) noexcept {
  std::int64_t value = 0;
  for (const char c : row.defaultText) {
    if (c < '0' || c > '9' || value > setting_table::kMost32 / 10)
      break;
    value = value * 10 + (c - '0');
  }
  return static_cast<std::int32_t>(value);
}

/// The number of keys (place kKey) of `section` in the table.
constexpr std::size_t KeyCount(std::string_view section) noexcept {
  std::size_t count = 0;
  for (const SettingRow& row : setting_table::kTable)
    count += row.section == section && row.place == SettingPlace::kKey ? 1 : 0;
  return count;
}

}  // namespace pbx
