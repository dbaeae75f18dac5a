// The settings and site-table steps of the start, fed through the real INI
// reader: the input is written to a settings file, read by this platform's
// reader, and both steps run against socket objects that keep to their
// contract. Each step's reads, socket calls, results and failure must equal
// those of a plain reference of the same step. On the way the reader is held
// to its own contract: its entries have the shape its syntax allows, and
// ReadKey agrees with SectionEntries.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_log.hpp"
#include "check.hpp"
#include "config/setting_error.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "config_reference.hpp"
#include "core/run_time_error.hpp"
#include "platform/ini_reader.hpp"
#include "recording_ini_reader.hpp"
#include "scratch_file.hpp"

namespace pbx::fuzz {
namespace {

constexpr std::string_view kSettingsSection = "TCP Server Service";
constexpr std::string_view kSitesSection = "Sites";
constexpr std::string_view kSettingKeys[] = {"file_interval", "disconnect_interval", "local_port",
                                             "append_return", "max_count"};
// Given as the default to ReadKey, so that a key that is absent can be told from one whose value
// is empty.
constexpr std::string_view kDefault = "\x01no such key";

// --- The reader's own contract -----------------------------------------------

bool IsLineBlank(char c) {
  // The line feed is left out because it ends a line; HoldsInlineComment tests for it by itself.
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A to Z fold, whatever the locale: "Max_Count" is the same name as "max_count", while bytes
// above ASCII must be equal.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  }
  return true;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// A blank followed by ";" would have started an inline comment.
bool HoldsInlineComment(std::string_view text) {
  // Starts at 1 because the first byte has none before it. "a;b" passes, "a ;b" does not.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ';' && (IsLineBlank(text[i - 1]) || text[i - 1] == '\n'))
      return true;
  }
  return false;
}

bool Trimmed(std::string_view text) {
  // The test for empty comes first, as front() and back() need at least one character.
  return text.empty() || (!IsLineBlank(text.front()) && !IsLineBlank(text.back()));
}

void CheckEntryShape(const platform::IniEntry& entry) {
  const std::string_view key = entry.key;
  const std::string_view value = entry.value;
  // Gives back a function rather than a text, so the message is built only if the check fails. The
  // inner lambda copies its views, which point into entry and so stay valid during the check.
  const auto what = [&](std::string_view problem) {
    return [=] {
      return "entry \"" + Printable(key) + "\" = \"" + Printable(value) +
             "\": " + std::string(problem);
    };
  };
  Check(Trimmed(key) && Trimmed(value), what("blanks at an end"));
  Check(key.find_first_of("\r\n=") == std::string_view::npos,
        what("the key holds a line break or ="));
  Check(value.find_first_of("\r\n") == std::string_view::npos,
        what("the value holds a line break"));
  // An empty key is let through, as a line may begin with "=".
  Check(key.empty() || (key.front() != '[' && key.front() != ';' && key.front() != '#'),
        what("a section or comment line read as an entry"));
  Check(!HoldsInlineComment(key) && !HoldsInlineComment(value), what("an inline comment kept"));
}

// SectionEntries of `section`, or nullopt when it threw (always 512).
std::optional<std::vector<platform::IniEntry>> EntriesOf(platform::IniReader& reader,
                                                         std::string_view section) {
  try {
    return reader.SectionEntries(section);
  } catch (const RunTimeError& e) {
    // Only the system error is an allowed way to fail. Another RunTimeError number ends the run
    // here, and any other exception type escapes and ends it too.
    Check(e.Number() == RunTimeError::kSystemError, [&] {
      return "SectionEntries [" + std::string(section) + "] raised " + std::to_string(e.Number());
    });
    return std::nullopt;
  }
}

// ReadKey, or nullopt when it threw (always 512).
std::optional<std::string> ValueOf(platform::IniReader& reader, std::string_view section,
                                   std::string_view key) {
  try {
    return reader.ReadKey(section, key, kDefault);
  } catch (const RunTimeError& e) {
    // The same rule as in EntriesOf: a failure is accepted only with the system error number.
    Check(e.Number() == RunTimeError::kSystemError, [&] {
      return "ReadKey [" + std::string(section) + "] raised " + std::to_string(e.Number());
    });
    return std::nullopt;
  }
}

// ReadKey must give the first like-named entry of SectionEntries, or the
// default; when the section is missing or the file cannot be used,
// SectionEntries throws and ReadKey gives the default or throws too.
void CheckReaderAgrees(platform::IniReader& reader, std::string_view section) {
  const auto entries = EntriesOf(reader, section);
  // The names to look up are the five setting keys, whether or not the section has them, and then
  // every key found, as written and in upper case. That tries absent keys as well as look-up
  // without regard to case.
  std::vector<std::string> keys(std::begin(kSettingKeys), std::end(kSettingKeys));
  if (entries) {
    for (const platform::IniEntry& entry : *entries) {
      CheckEntryShape(entry);
      keys.push_back(entry.key);
      keys.push_back(Upper(entry.key));
    }
  }
  for (const std::string& key : keys) {
    const auto value = ValueOf(reader, section, key);
    const auto what = [&](std::string_view problem) {
      // problem is copied because it is a parameter of the outer lambda and is gone by the time
      // the returned function runs. The rest is captured by reference and outlives the check.
      return [&, problem] {
        return "ReadKey [" + std::string(section) + "] \"" + Printable(key) + "\" " +
               std::string(problem);
      };
    };
    if (!entries) {
      // With no entries to compare against, either a throw or the default is accepted; any other
      // value means that ReadKey found a key where SectionEntries saw no usable section.
      Check(!value || *value == kDefault, what("found a key in a section SectionEntries lacks"));
      continue;
    }
    Check(value.has_value(), what("threw where SectionEntries did not"));
    std::string_view expected = kDefault;
    for (const platform::IniEntry& entry : *entries) {
      if (SameName(entry.key, key)) {
        expected = entry.value;
        // The first match wins: with "a=1" followed by "A=2", looking up either name must give
        // "1".
        break;
      }
    }
    Check(*value == expected, [&] {
      // The second pair of parentheses calls the message maker at once, so that both values can be
      // added to its text.
      return what("gave")() + " \"" + Printable(*value) + "\", SectionEntries \"" +
             Printable(expected) + "\"";
    });
  }
}

void CheckReader(platform::IniReader& reader, const std::string& path) {
  Check(reader.Path() == path, "Path() is not the path set");
  Check(reader.Count() >= 1, "Count() below 1 for a file that exists");
  CheckReaderAgrees(reader, kSettingsSection);
  CheckReaderAgrees(reader, kSitesSection);
  // The empty section name is neither step's section; it tests that both calls agree on such a
  // name too.
  CheckReaderAgrees(reader, "");
}

// --- The steps against their reference ---------------------------------------

struct Outcome {
  // When this is false, number and description keep their defaults and mean nothing.
  bool failed = false;
  std::int32_t number = 0;
  std::string description;
};

// Runs `step`; any exception but RunTimeError escapes and ends the run.
Outcome Run(const std::function<void()>& step) {
  try {
    step();
    return {};
  } catch (const RunTimeError& e) {
    return {true, e.Number(), std::string(e.Description())};
  }
}

std::string Describe(const Outcome& outcome) {
  if (!outcome.failed)
    return "success";
  return "error " + std::to_string(outcome.number) + " \"" + Printable(outcome.description) + "\"";
}

// Both must fail alike; the texts the system raises itself (512) must match.
bool SameOutcome(const Outcome& a, const Outcome& b) {
  // Errors other than 512 are compared by number alone. Two overflows with different wording
  // agree, while two system errors with different wording do not.
  if (a.failed != b.failed)
    return false;
  if (!a.failed)
    return true;
  return a.number == b.number &&
         (a.number != RunTimeError::kSystemError || a.description == b.description);
}

std::string Report(std::string_view step, const Outcome& real, const CallLog& realLog,
                   const Outcome& reference, const CallLog& referenceLog) {
  return std::string(step) + " differs from its reference.\nreal: " + Describe(real) + "\n" +
         Joined(realLog) + "reference: " + Describe(reference) + "\n" + Joined(referenceLog);
}

// Each field gets its own marker value, so a field that one side wrote and the other left alone
// shows up as a difference. This matters most when a step fails halfway and leaves its later
// fields untouched.
Settings Unset() {
  Settings settings;
  settings.fileInterval = -101;
  settings.disconnectInterval = -102;
  settings.lineEnd = "unset";
  settings.maxCount = -104;
  settings.localPort = 105;
  return settings;
}

bool SameSettings(const Settings& a, const Settings& b) {
  return a.fileInterval == b.fileInterval && a.disconnectInterval == b.disconnectInterval &&
         a.localPort == b.localPort && a.lineEnd == b.lineEnd && a.maxCount == b.maxCount;
}

// The real step and the reference read the same file through one reader, but each has its own
// wrapper and log. Comparing the logs catches a read that is missing, added or out of order even
// when the resulting settings are equal.
void CheckSettingsStep(platform::IniReader& reader) {
  CallLog realLog;
  CallLog referenceLog;
  RecordingIniReader realReader(reader, realLog);
  RecordingIniReader referenceReader(reader, referenceLog);
  Settings real = Unset();
  Settings reference = Unset();
  const Outcome realOutcome = Run([&] { ReadSettings(realReader, real); });
  const Outcome referenceOutcome = Run([&] { ReferenceReadSettings(referenceReader, reference); });
  const auto report = [&] {
    return Report("ReadSettings", realOutcome, realLog, referenceOutcome, referenceLog);
  };
  Check(SameOutcome(realOutcome, referenceOutcome) && realLog == referenceLog, report);
  // This runs after a shared failure too, so whatever the two sides stored before failing must
  // also match.
  Check(SameSettings(real, reference), [&] { return report() + "with other settings"; });
}

std::string Describe(const SiteTable& table) {
  std::string text = "maxSite " + std::to_string(table.maxSite) + "\n";
  for (const auto& [address, key] : table.byAddress) {
    text += "  \"" + Printable(address) + "\" -> \"" + Printable(key) + "\"\n";
  }
  return text;
}

// Compares in three stages: outcome and calls, then refused lines, then the table itself. The
// first stage that differs ends the run, so a later message implies that the earlier stages
// agreed.
void CheckSiteTableStep(platform::IniReader& reader) {
  CallLog realLog;
  CallLog referenceLog;
  RecordingIniReader realReader(reader, realLog);
  RecordingIniReader referenceReader(reader, referenceLog);
  SiteTable real;
  SiteTable reference;
  std::vector<ReferenceRefusal> referenceRefused;
  const Outcome realOutcome = Run([&] { BuildSiteTable(realReader, real); });
  const Outcome referenceOutcome =
      Run([&] { ReferenceBuildSiteTable(referenceReader, reference, referenceRefused); });
  const auto report = [&] {
    return Report("BuildSiteTable", realOutcome, realLog, referenceOutcome, referenceLog);
  };
  Check(SameOutcome(realOutcome, referenceOutcome) && realLog == referenceLog, report);
  // The same lines refused, each alike.
  const auto sameRefusals = [&] {
    // The counts must match before the loop, which indexes real.refused by the reference's count.
    if (real.refused.size() != referenceRefused.size())
      return false;
    for (std::size_t i = 0; i < referenceRefused.size(); ++i) {
      const SettingError& a = real.refused[i];
      const ReferenceRefusal& b = referenceRefused[i];
      // Wrapping both refusals as failed outcomes applies the rule of SameOutcome here as well:
      // the number must match, and the text only for a system error.
      if (a.Line() != b.line || !SameOutcome({true, a.Number(), std::string(a.Description())},
                                             {true, b.number, b.description}))
        return false;
    }
    return true;
  };
  Check(sameRefusals(), [&] {
    std::string text = report() + "refusals differ: real\n";
    // Both lists are written out in full with their line numbers, since a refusal missing on one
    // side shifts the ones after it.
    for (const SettingError& a : real.refused)
      text += "  " + std::to_string(a.Line()) + " " + Printable(a.what()) + "\n";
    text += "reference\n";
    for (const ReferenceRefusal& b : referenceRefused)
      text += "  " + std::to_string(b.line) + " " + Printable(b.description) + "\n";
    return text;
  });
  const auto sameEntries = [](const SiteTable& a, const SiteTable& b) {
    // Given both ends, std::equal returns false for lists of different length instead of reading
    // past the shorter one. The order of the entries counts.
    return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                      [](const SiteEntry& x, const SiteEntry& y) {
                        return x.number == y.number && x.key == y.key && x.address == y.address &&
                               x.udp == y.udp && x.options == y.options;
                      });
  };
  Check(real.byAddress == reference.byAddress && real.maxSite == reference.maxSite &&
            sameEntries(real, reference),
        [&] {
          return report() + "real table: " + Describe(real) +
                 "reference table: " + Describe(reference);
        });
}

const ScratchFile& SettingsFile() {
  // Made on the first input and used again for all later ones, so the path stays the same for the
  // whole run.
  static const ScratchFile file("pbxcollector.ini");
  return file;
}

}  // namespace
}  // namespace pbx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pbx::fuzz;
  const ScratchFile& file = SettingsFile();
  file.Write(std::string_view(reinterpret_cast<const char*>(data), size));

  // One reader per input, as each start makes its own; the file is read once.
  const std::unique_ptr<pbx::platform::IniReader> reader = pbx::platform::MakeIniReader();
  reader->SetPath(file.Path());
  // The reader is checked first because the two step checks give both sides the same reader: a
  // wrong reading would reach the real step and the reference alike, and they could still agree.
  CheckReader(*reader, file.Path());
  CheckSettingsStep(*reader);
  CheckSiteTableStep(*reader);
  return 0;
}
