#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/framing.hpp"
#include "config/serial_line.hpp"

namespace pbx {

namespace platform {
class AccountView;
class IniReader;
}  // namespace platform

/// One key of the section "TCP Server Service" as the start reads it.
struct CheckedSetting {
  std::string key;
  /// The text the start reads: the file's value or the default.
  std::string text;
  /// What the start makes of the text, in words; empty when the start fails
  /// on it or stops before it.
  std::string value;
  /// The line the text stands on; 0 when it is the default.
  std::int32_t line = 0;
  /// Effects the user may not mean, and why the key was not read.
  std::vector<std::string> notes;
};

/// One entry of the section "Sites" that becomes a site.
struct CheckedSite {
  std::int32_t line = 0;
  /// The key as written (the table's value and the socket's `Tag`).
  std::string key;
  std::int16_t number = 0;
  std::string address;
  bool udp = false;
  /// The value's text after the address (and after "udp"), as written.
  std::string options;
  /// How the site's stream becomes file text: its options within the
  /// service-wide `framing` and `lowercase`.
  SiteFraming framing{};
  /// `dial`: the port the service connects to; none for a site that connects
  /// or sends itself.
  std::optional<std::uint16_t> dial{};
  /// `login`: the NAME of the section "Login NAME" a dial-out site logs in with.
  std::optional<std::string> login{};
  /// For a serial site (`serial:PORT`): the line settings its port is opened
  /// with, its options within the defaults.
  std::optional<SerialLine> serialLine{};
};

/// A line of the file that the start refuses, passes over, or reads otherwise
/// than its writer may mean.
struct CheckedLine {
  enum class Kind {
    kRefused,  ///< the start fails on it
    kSkipped,  ///< the start passes over it without a trace
    kNote,     ///< the start takes it, but not as it may be meant
  };
  std::int32_t line = 0;
  Kind kind = Kind::kNote;
  /// The line as read: "key=value", a header, or the line passed over.
  std::string text;
  /// Why, in plain words; for a refused line it ends with the start's error.
  std::string reason;
};

/// What the start makes of the section "Forward".
struct CheckedForward {
  /// The line of its header.
  std::int32_t line = 0;
  /// Every key of the section, in the order the start reads them. A password
  /// or token shows only the name of the secret it refers to.
  std::vector<CheckedSetting> settings;
  /// The secrets file the start would read, and what this check found there,
  /// in words (missing, private, or why the start refuses it).
  std::string secretsPath;
  std::string secretsState;
  /// The lines of the section that the start refuses (in `lines` too).
  std::vector<std::int32_t> refusedLines;
};

/// One section "Login NAME" that a dial-out site names.
struct CheckedLogin {
  /// NAME, as the sites write it.
  std::string name;
  /// The line of its header; 0 when the file has no such section.
  std::int32_t line = 0;
  /// The keys of the sites that log in with it, in file order.
  std::vector<std::string> sites;
  /// The steps in their order as they may be shown ("expect:Login:", a secret
  /// as "{secret:NAME}", never its value); empty when the start refuses the
  /// section.
  std::vector<std::string> steps;
  /// The start's error on the section; empty when it takes it.
  std::string failure;
};

/// What the start makes of the dial-out sites' login sections.
struct CheckedDial {
  /// In the order the sites first name them.
  std::vector<CheckedLogin> logins;
  /// The secrets file the start would read, and what this check found there,
  /// in words; the state is empty when no step the start reads names a secret.
  std::string secretsPath;
  std::string secretsState;
  /// The lines that the start refuses for a login (in `lines` too): a step, an
  /// empty section's header, the site line that names a missing one.
  std::vector<std::int32_t> refusedLines;
};

/// What the check needs beyond the settings file to read [Forward] as the
/// start does.
struct CheckEnvironment {
  /// The default instance, up to its first dot.
  std::string hostName;
  /// Empty: pbxcollector.secrets beside the settings file.
  std::string secretsPath;
  /// What the start reports when it cannot make the data folder (a file that
  /// is no folder has its name); empty when it can. The start prepares the
  /// folder once the settings are read, so this fails the check only where
  /// the settings do not.
  std::string dataFolderFailure{};
  /// What the start reports when it cannot take the port it read (another
  /// program holds it), asked once the settings pass and the data folder
  /// would be made; empty when it can. None: the port is not tried (the
  /// running service of this folder holds it).
  std::function<std::string(std::int32_t port)> portFailure{};
  /// Why the service could not keep a file in `folder` (it is missing, or a
  /// file); empty when it can. None: no folder is looked at. The service
  /// goes on without such a file, so this is a note, never a failure.
  std::function<std::string(const std::string& folder)> folderProblem{};
  /// The data folder the start makes, with its trailing separator.
  std::string dataFolder{};
  /// The service's own account, when the check runs on its behalf (as root);
  /// none: files are judged as this run finds them.
  const platform::AccountView* account = nullptr;
};

/// What a start would make of a settings file.
struct ConfigReport {
  std::string path;
  /// Every key the start reads, in its order, then those it does not reach.
  std::vector<CheckedSetting> settings;
  /// The sites in file order. When the start fails on a site line, the sites
  /// that the other lines give.
  std::vector<CheckedSite> sites;
  /// Only with a section [Forward].
  std::optional<CheckedForward> forward;
  /// Only with a section [Gather], as [Forward] is shown.
  std::optional<CheckedForward> gather;
  /// Only when a site dials out (`dial=PORT`).
  std::optional<CheckedDial> dial;
  /// In line order.
  std::vector<CheckedLine> lines;
  /// What the service's own account will meet on this machine (a folder it
  /// cannot write in), when the check runs on its behalf.
  std::vector<std::string> machine;
  /// The error the start reports; empty when it succeeds.
  std::string failure;
  /// The line the start fails on; 0 when none is to blame (no file, no
  /// section [Sites], a key's default).
  std::int32_t failureLine = 0;

  bool StartSucceeds() const { return failure.empty(); }
};

/// Reads the settings file of `reader` (its path set) with the start's own
/// reading (LoadSettings), then says what it found: every value with its line,
/// every refusal with its line, in plain words. The start fails on the first
/// refusal; the reading goes on to find every refused site line, every
/// unknown key of [Forward] and the first refused line of each login section.
/// Touches no file but reading the settings file and, with a section [Forward]
/// or a login step that names a secret, the secrets file (through the same
/// owner and mode check as the start); opens no socket itself (the port is
/// tried only through `environment.portFailure`), writes no event. Where the
/// settings would do, the start's failure on the data folder
/// (`environment.dataFolderFailure`, or as `environment.account` would meet
/// it), and then on the port (`environment.portFailure`, on the line of
/// local_port), is the report's. Never shows a secret's value. Throws only
/// std::bad_alloc.
ConfigReport CheckConfig(platform::IniReader& reader, const CheckEnvironment& environment = {});

}  // namespace pbx
