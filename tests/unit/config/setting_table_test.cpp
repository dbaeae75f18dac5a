/*
 * Turns the rows of the setting table into small settings files and reads them with the functions
 * a start uses, so that names, order, defaults, examples, choices and bounds are checked against
 * real reading. Specs picks the rows of one section and place. ReadService runs the readers of
 * [TCP Server Service] in sequence through a recording reader and gathers the outcome into one
 * ServiceValues, which the tests compare whole or expect to fail. Rows of [Sites], login sections
 * and [Forward] go through their own readers inside the tests. A new row is therefore covered as
 * soon as it stands in the table.
 */
#include "config/setting_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/forward_settings.hpp"
#include "config/framing.hpp"
#include "config/health_settings.hpp"
#include "config/instance_settings.hpp"
#include "config/login_script.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/run_time_error.hpp"
#include "health/status_file.hpp"
#include "settings_file.hpp"

// The setting table against the readers: what the documents made from the
// table say of a key must be what a start does with it.
namespace pbx {
namespace {

using testing::BuildSitesOrThrow;
using testing::SettingsFile;

// Returns pointers into the table, in table order, so SettingTable() must hand out rows that
// outlive this call. When no row matches, the result is empty, and a test loop over it passes
// without checking anything.
std::vector<const SettingRow*> Specs(std::string_view section, SettingPlace place) {
  std::vector<const SettingRow*> specs;
  for (const SettingRow& row : SettingTable()) {
    if (row.section == section && row.place == place)
      specs.push_back(&row);
  }
  return specs;
}

// Records each key of [TCP Server Service] that the start reads.
class KeyRecordingReader final : public platform::IniReader {
 public:
  // Holds a reference, so the wrapped reader must outlive this one.
  explicit KeyRecordingReader(platform::IniReader& inner) : inner_(inner) {}
  void SetPath(std::string path) override { inner_.SetPath(std::move(path)); }
  const std::string& Path() const override { return inner_.Path(); }
  std::int32_t Count() noexcept override { return inner_.Count(); }
  std::string ReadKey(std::string_view section, std::string_view key,
                      std::string_view defaultText) override {
    // The key is noted before the read, so a missing key is recorded as well. FindKey and
    // SectionEntries pass through unrecorded: a setting fetched that way does not show in keys.
    if (section == kSettingsSection)
      keys.emplace_back(key);
    return inner_.ReadKey(section, key, defaultText);
  }
  std::vector<platform::IniEntry> SectionEntries(std::string_view section) override {
    return inner_.SectionEntries(section);
  }
  std::optional<platform::IniEntry> FindKey(std::string_view section,
                                            std::string_view key) override {
    return inner_.FindKey(section, key);
  }
  platform::IniOutline Outline() override { return inner_.Outline(); }

  std::vector<std::string> keys;

 private:
  platform::IniReader& inner_;
};

// Everything a start makes of [TCP Server Service], as one comparable value.
struct ServiceValues {
  Settings settings;
  HealthSettings health;
  std::int32_t loginTimeout = 0;
  // Where the status file goes, as the start resolves the setting.
  std::optional<std::string> statusPath;
  // The keys read, in order.
  std::vector<std::string> keys;

  // The keys read take no part in equality. The status file is compared by the path it resolves
  // to, so a written default and a missing key count as equal when both lead to the same file.
  bool operator==(const ServiceValues& other) const {
    return settings.fileInterval == other.settings.fileInterval &&
           settings.disconnectInterval == other.settings.disconnectInterval &&
           settings.lineEnd == other.settings.lineEnd &&
           settings.maxCount == other.settings.maxCount &&
           settings.framing == other.settings.framing &&
           health.silenceInterval == other.health.silenceInterval &&
           health.statusInterval == other.health.statusInterval &&
           health.keepaliveInterval == other.health.keepaliveInterval &&
           health.finishedFilesWarning == other.health.finishedFilesWarning &&
           loginTimeout == other.loginTimeout && statusPath == other.statusPath;
  }
  // GoogleTest finds this by argument-dependent lookup when a comparison fails. The line end is
  // shown by its length, 0 or 2, because a printed CR LF would break up the message.
  friend void PrintTo(const ServiceValues& v, std::ostream* os) {
    *os << "{" << v.settings.fileInterval << ", " << v.settings.disconnectInterval << ", "
        << v.settings.lineEnd.size() << ", " << v.settings.maxCount << ", "
        << FramingName(v.settings.framing.framing) << ", " << v.settings.framing.lowercase << ", "
        << v.health.silenceInterval << ", " << v.health.statusInterval << ", "
        << v.health.keepaliveInterval << ", " << v.health.finishedFilesWarning << ", "
        << v.loginTimeout << ", " << v.statusPath.value_or("(none)") << "}";
  }
};

// Reads the section holding `lines` as the start does; throws what it throws.
ServiceValues ReadService(const std::string& lines) {
  // The [Sites] header follows `lines` directly, so `lines` must be empty or end in a newline;
  // otherwise the header would become part of the last value.
  SettingsFile file("[TCP Server Service]\n" + lines + "[Sites]\n1=10.0.0.1\n");
  KeyRecordingReader reader(*file.reader);
  ServiceValues values;
  // The sequence of these calls decides the sequence in the recorded keys, which a test compares
  // with the table. Swapping two of them can break that test although each value stays the same.
  ReadSettings(reader, values.settings);
  ReadHealthSettings(reader, values.health);
  ReadFramingSettings(reader, values.settings.framing);
  // The result is dropped: the call counts for the keys it asks for and for what it throws.
  ReadInstanceSettings(reader);
  // An empty site table is enough here, as only the login timeout is kept.
  values.loginTimeout = ReadDialSettings(reader, SiteTable(), {}).loginTimeout;
  values.statusPath = StatusFilePath(values.health.statusFile, "/opt/p");
  values.keys = std::move(reader.keys);
  return values;
}

// An empty section suffices for the comparison, because a reader asks for a key whether or not the
// file has it. For [Forward] the list from ForwardKeys() is compared instead of a recorded read.
TEST(SettingTable, TheStartReadsTheKeysOfTheTableInItsOrder) {
  std::vector<std::string> declared;
  for (const SettingRow* row : Specs(kSettingsSection, SettingPlace::kKey))
    declared.emplace_back(row->name);
  EXPECT_EQ(ReadService("").keys, declared);
  const auto& forward = ForwardKeys();
  std::vector<std::string> forwardDeclared;
  for (const SettingRow* row : Specs(kForwardSection, SettingPlace::kKey))
    forwardDeclared.emplace_back(row->name);
  EXPECT_EQ(std::vector<std::string>(forward.begin(), forward.end()), forwardDeclared);
}

// A row file_interval with the default text 600 gives the line file_interval=600, and the values
// read must then equal those of a section without lines. A default changed in a reader but not in
// the table, or the reverse, fails here.
TEST(SettingTable, WritingEachDefaultIsWhatItsAbsenceGives) {
  const ServiceValues absent = ReadService("");
  for (const SettingRow* row : Specs(kSettingsSection, SettingPlace::kKey)) {
    SCOPED_TRACE(std::string(row->name));
    ASSERT_FALSE(row->defaultText.empty()) << "every key of the section has a default text";
    EXPECT_EQ(ReadService(std::string(row->name) + "=" + std::string(row->defaultText) + "\n"),
              absent);
  }
}

TEST(SettingTable, EveryExampleIsTakenByTheStart) {
  for (const SettingRow* row : Specs(kSettingsSection, SettingPlace::kKey)) {
    SCOPED_TRACE(std::string(row->example));
    // Without this check an example with a misspelt key could pass, since a reader does not object
    // to a key it never asks for.
    ASSERT_TRUE(row->example.starts_with(std::string(row->name) + "="));
    EXPECT_NO_THROW(ReadService(std::string(row->example) + "\n"));
  }
  // A site entry and each option, a login section for the one that names it.
  for (const SettingRow& row : SettingTable()) {
    if (row.section != kSitesSection)
      continue;
    SCOPED_TRACE(std::string(row.example));
    SettingsFile file("[Sites]\n" + std::string(row.example) +
                      "\n[Login pbx]\n1=expect:Login:\n2=send:1234\\r\n");
    SiteTable table;
    ASSERT_NO_THROW(BuildSitesOrThrow(*file.reader, table));
    // An entry the table skips raises no error, so the absence of a throw proves little by itself.
    // The count shows that the example was kept, and makes entries[0] below valid.
    ASSERT_EQ(table.entries.size(), 1u);
    EXPECT_NO_THROW(ReadDialSettings(*file.reader, table, {}));
    if (row.place == SettingPlace::kSiteOption) {
      EXPECT_NE(table.entries[0].options, SiteOptions{}) << "the example sets the option";
    }
  }
  for (const SettingRow* row : Specs(kLoginSectionName, SettingPlace::kEntry)) {
    SCOPED_TRACE(std::string(row->example));
    SettingsFile file("[Sites]\n1=10.0.0.1,dial=1752,login=pbx\n[Login pbx]\n" +
                      std::string(row->example) + "\n");
    SiteTable table;
    BuildSitesOrThrow(*file.reader, table);
    // One example line must give exactly one step. at() throws, and so fails the test, if the
    // login named by the site was not read.
    EXPECT_EQ(ReadDialSettings(*file.reader, table, {}).logins.at("pbx").steps.size(), 1u);
  }
  // Each key of [Forward] beside the one key it needs.
  const SecretLookup secrets = [](std::string_view) { return std::optional<std::string>("x"); };
  const std::string servers(SettingOf(kForwardSection, "nats_servers").example);
  for (const SettingRow* row : Specs(kForwardSection, SettingPlace::kKey)) {
    SCOPED_TRACE(std::string(row->example));
    // The row for password gets a user line as its companion. For the row nats_servers the same
    // line simply stands twice.
    const std::string needs = row->name == "password" ? "user=collector\n" : "";
    SettingsFile file("[Sites]\n1=10.0.0.1\n[Forward]\n" + servers + "\n" + needs +
                      std::string(row->example) + "\n");
    EXPECT_NO_THROW(ReadForwardSettings(*file.reader, "pbx1", secrets));
  }
}

TEST(SettingTable, TheChoicesAndBoundsAreWhatTheStartTakes) {
  struct Case {
    std::string lines;
    bool taken;
  };
  std::vector<Case> cases;
  for (const SettingRow* row : Specs(kSettingsSection, SettingPlace::kKey)) {
    const std::string key = std::string(row->name) + "=";
    if (row->type == SettingType::kChoice) {
      std::string_view choices = row->choices;
      // Walks the choices between the bars. For "a|bc" the first pass finds bar 1, takes "a" and
      // cuts two characters; the second finds no bar and takes "bc" whole. The step then adds 1 to
      // npos, which wraps to 0, so nothing is cut and the loop ends.
      for (std::size_t bar = 0; bar != std::string_view::npos; choices.remove_prefix(bar + 1)) {
        bar = choices.find('|');
        cases.push_back({key + std::string(choices.substr(0, bar)) + "\n", true});
      }
      // Relies on no setting having "other" among its choices.
      cases.push_back({key + "other\n", false});
    } else if (row->type == SettingType::kWholeNumber) {
      cases.push_back({key + std::to_string(row->least) + "\n", true});
      cases.push_back({key + std::to_string(row->most) + "\n", true});
      // The values just outside must be computed without overflow: for a bound of 2147483647 the
      // sum 2147483648 needs a type wider than 32 bits.
      cases.push_back({key + std::to_string(row->least - 1) + "\n", false});
      cases.push_back({key + std::to_string(row->most + 1) + "\n", false});
    } else if (row->Bounded()) {
      // A lenient number beyond its bounds fails the start too.
      cases.push_back({key + std::to_string(row->most) + "\n", true});
      cases.push_back({key + std::to_string(row->most + 1) + "\n", false});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    if (c.taken) {
      EXPECT_NO_THROW(ReadService(c.lines));
    } else {
      EXPECT_THROW(ReadService(c.lines), RunTimeError);
    }
  }
  for (const SettingRow* row : Specs(kSitesSection, SettingPlace::kSiteOption)) {
    if (row->type != SettingType::kWholeNumber)
      continue;
    // On the site of the row's example: a serial site's line settings need one.
    const std::string_view example = row->example;
    const std::string site =
        std::string(example.substr(0, example.find(','))) + "," + std::string(row->name) + "=";
    // The first element is spelled out as a pair so that the type of the braced ones after it can
    // be deduced.
    for (const auto& [value, taken] : {std::pair{row->least, true},
                                       {row->most, true},
                                       {row->least - 1, false},
                                       {row->most + 1, false}}) {
      SCOPED_TRACE(site + std::to_string(value));
      SettingsFile file("[Sites]\n" + site + std::to_string(value) + "\n");
      SiteTable table;
      if (taken) {
        EXPECT_NO_THROW(BuildSitesOrThrow(*file.reader, table));
      } else {
        EXPECT_THROW(BuildSitesOrThrow(*file.reader, table), RunTimeError);
      }
    }
  }
}

}  // namespace
}  // namespace pbx
