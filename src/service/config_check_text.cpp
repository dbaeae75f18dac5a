#include "service/config_check_text.hpp"

#include <algorithm>
#include <string_view>

#include "config/login_script.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "service/config_check.hpp"

namespace pbx {
namespace {

// Fills up with spaces on the right and never cuts: "TCP" at width 8 gains five spaces, while a
// longer text comes back whole and pushes the rest of its row to the right. Width counts bytes,
// not characters.
std::string Padded(std::string_view text, std::size_t width) {
  std::string padded(text);
  if (padded.size() < width)
    padded.append(width - padded.size(), ' ');
  return padded;
}

std::string_view KindText(CheckedLine::Kind kind) {
  switch (kind) {
    case CheckedLine::Kind::kRefused:
      return "refused";
    case CheckedLine::Kind::kSkipped:
      return "skipped";
    case CheckedLine::Kind::kNote:
      return "note";
  }
  return "note";
}

std::string FramingText(const SiteFraming& framing) {
  return std::string(FramingName(framing.framing)) + (framing.lowercase ? "" : ", case kept");
}

void AppendSettings(std::string_view section, const std::vector<CheckedSetting>& settings,
                    std::string& text) {
  text += "\n[" + std::string(section) + "]\n";
  // The widths need a pass of their own, since the first row can't be aligned before the longest
  // key and value are known.
  std::size_t keyWidth = 0;
  std::size_t valueWidth = 0;
  for (const auto& setting : settings) {
    keyWidth = std::max(keyWidth, setting.key.size());
    valueWidth = std::max(valueWidth, setting.value.size());
  }
  for (const auto& setting : settings) {
    text += "  " + Padded(setting.key, keyWidth) + "  " + Padded(setting.value, valueWidth) + "  ";
    // A line number above 0 means the file gave the value, so its text is quoted as evidence.
    // Without one the value counts as a default, unless value and text are both empty: then no
    // origin is printed.
    if (setting.line > 0) {
      text += "line " + std::to_string(setting.line) + ": \"" + setting.text + "\"";
    } else if (!setting.value.empty() || !setting.text.empty()) {
      text += "default";
    }
    text += "\n";
    // Notes start two columns right of the values: with a key width of 10, values begin after 14
    // characters and notes after 16.
    for (const auto& note : setting.notes)
      text += "  " + std::string(keyWidth, ' ') + "    note: " + note + "\n";
  }
}

// One line for each site number that several sites share: the start keeps
// one file stream per number, framed as the first of them says.
void AppendSharedStreams(const std::vector<CheckedSite>& sites, std::string& text) {
  std::vector<bool> told(sites.size(), false);
  for (std::size_t first = 0; first < sites.size(); ++first) {
    // A negative number has no stream: the service refuses its chunks.
    if (told[first] || sites[first].number < 0)
      continue;
    std::vector<std::size_t> group{first};
    for (std::size_t other = first + 1; other < sites.size(); ++other) {
      if (sites[other].number == sites[first].number) {
        group.push_back(other);
        told[other] = true;
      }
    }
    if (group.size() < 2)
      continue;
    std::string keys;
    bool sameFraming = true;
    for (std::size_t i = 0; i < group.size(); ++i) {
      keys += (i == 0 ? "" : i + 1 == group.size() ? " and " : ", ") + sites[group[i]].key;
      sameFraming = sameFraming && sites[group[i]].framing == sites[first].framing;
    }
    text += "  sites " + keys + " share one file stream: " + std::to_string(sites[first].number) +
            "_*.dat, each with its own row in the status file";
    if (!sameFraming) {
      text += "; it is framed as site " + sites[first].key + " says (" +
              FramingText(sites[first].framing) + "), whatever the others say";
    }
    text += "\n";
  }
}

void AppendSites(const ConfigReport& report, std::string& text) {
  text += "\n[" + std::string(kSitesSection) + "]  " + std::to_string(report.sites.size()) +
          (report.sites.size() == 1 ? " site" : " sites");
  const bool refused =
      std::any_of(report.lines.begin(), report.lines.end(), [&](const CheckedLine& line) {
        const auto among = [&](const std::vector<std::int32_t>& lines) {
          return std::find(lines.begin(), lines.end(), line.line) != lines.end();
        };
        const bool elsewhere = (report.forward && among(report.forward->refusedLines)) ||
                               (report.gather && among(report.gather->refusedLines)) ||
                               (report.dial && among(report.dial->refusedLines));
        return line.kind == CheckedLine::Kind::kRefused && !elsewhere;
      });
  if (refused && !report.sites.empty())
    text += ", as the lines not refused give them";
  text += "\n";
  if (report.sites.empty())
    return;
  std::size_t keyWidth = 4;
  std::size_t addressWidth = 7;
  for (const auto& site : report.sites) {
    keyWidth = std::max(keyWidth, site.key.size());
    addressWidth = std::max(addressWidth, site.address.size() + 2);
  }
  text += "  " + Padded("site", keyWidth) + "  " + Padded("address", addressWidth) +
          "  protocol  line  framing          options\n";
  for (const auto& site : report.sites) {
    text += "  " + Padded(site.key, keyWidth) + "  " +
            Padded("\"" + site.address + "\"", addressWidth) + "  " +
            Padded(site.udp          ? "UDP"
                   : site.dial       ? "TCP dial"
                   : site.serialLine ? "serial"
                                     : "TCP",
                   8) +
            "  " + Padded(std::to_string(site.line), 4) + "  " +
            Padded(FramingText(site.framing), 15) + "  " + site.options;
    while (!text.empty() && text.back() == ' ')
      text.pop_back();
    text += "\n";
  }
  for (const auto& site : report.sites) {
    if (!site.serialLine)
      continue;
    text += "  site " + site.key + " reads the serial port " +
            std::string(SerialPortOf(site.address).value_or(site.address)) + " at " +
            LineText(*site.serialLine) +
            " (the exchange's port must send with the same settings); a port that is missing "
            "or held is tried again\n";
  }
  for (const auto& site : report.sites) {
    if (!site.dial)
      continue;
    text +=
        "  site " + site.key + " is dialled: the service connects to " + site.address + " port " +
        std::to_string(*site.dial) +
        (site.login ? ", then logs in with [" + std::string(kLoginSectionPrefix) + *site.login + "]"
                    : ", and all it receives is data") +
        "\n";
  }
  AppendSharedStreams(report.sites, text);
}

void AppendLogins(const CheckedDial& dial, std::string& text) {
  for (const auto& login : dial.logins) {
    text += "\n[" + std::string(kLoginSectionPrefix) + login.name + "]  ";
    text += login.line > 0 ? "line " + std::to_string(login.line) : std::string("not in the file");
    text += login.sites.size() == 1 ? ", for site " : ", for sites ";
    for (std::size_t i = 0; i < login.sites.size(); ++i)
      text += (i > 0 ? ", " : "") + login.sites[i];
    text += "\n";
    // A refused login shows its failure in place of its steps.
    if (!login.failure.empty()) {
      text += "  refused: " + login.failure + "\n";
      continue;
    }
    for (std::size_t i = 0; i < login.steps.size(); ++i)
      text += "  " + Padded(std::to_string(i + 1), 3) + " " + login.steps[i] + "\n";
  }
  // Printed once after all logins, as the state belongs to the one secrets file and not to a
  // login.
  if (!dial.secretsState.empty()) {
    text +=
        "\nThe login steps' secrets file: " + dial.secretsPath + ": " + dial.secretsState + "\n";
  }
}

void AppendLines(const ConfigReport& report, std::string& text) {
  if (report.lines.empty()) {
    text += "\nNo line is refused, skipped or read otherwise than written.\n";
    return;
  }
  text += "\nLines the start refuses, skips or may read otherwise than meant:\n";
  for (const auto& line : report.lines) {
    text += "  line " + std::to_string(line.line) + ": " + std::string(KindText(line.kind)) + ": " +
            line.text + "\n      " + line.reason + "\n";
  }
}

}  // namespace

std::string ConfigReportText(const ConfigReport& report) {
  std::string text = "Settings file: " + report.path + "\n";
  if (!report.settings.empty()) {
    AppendSettings(kSettingsSection, report.settings, text);
    AppendSites(report, text);
    if (report.dial)
      AppendLogins(*report.dial, text);
    if (report.forward) {
      AppendSettings("Forward", report.forward->settings, text);
      text += "  secrets file: " + report.forward->secretsPath + ": " +
              report.forward->secretsState + "\n";
    }
    if (report.gather) {
      AppendSettings("Gather", report.gather->settings, text);
      text += "  secrets file: " + report.gather->secretsPath + ": " + report.gather->secretsState +
              "\n";
    }
    AppendLines(report, text);
  }
  if (!report.machine.empty()) {
    text += "\nOn this machine:\n";
    for (const auto& note : report.machine)
      text += "  " + note + "\n";
  }
  text += "\n";
  if (report.StartSucceeds()) {
    text += "The start would succeed with this file.\n";
  } else {
    text += "The start would fail";
    if (report.failureLine > 0)
      text += " on line " + std::to_string(report.failureLine);
    text += ", reporting: " + report.failure + "\n";
  }
  return text;
}

}  // namespace pbx
