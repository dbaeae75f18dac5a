/*
 * Feeds small settings files to CheckConfig and compares the report, and the text ConfigReportText
 * makes of it, with what a start of the service would do. The report has one failure, the error
 * that stops the start, but collects refused, skipped and noted lines from the whole file.
 * Expected line numbers count from the top of the file, so they depend on the length of the shared
 * heads such as kHead. A CheckEnvironment stands in for the machine: host name, secrets file,
 * folders, port and account. Tests with secrets also require that the secret's value never reaches
 * the output.
 */
#include "service/config_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/forward_settings.hpp"
#include "config/settings.hpp"
#include "platform/account_view.hpp"
#include "service/config_check_text.hpp"
#include "service/forwarding.hpp"
#include "unit/config/settings_file.hpp"

namespace pbx {
namespace {

using testing::SettingsFile;
using Kind = CheckedLine::Kind;

// The temporary file object ends with this call, while the tests go on using the report. Tests
// that need the file's path or folder build their own SettingsFile instead.
ConfigReport Check(const std::string& text) {
  SettingsFile file(text);
  return CheckConfig(*file.reader);
}

// Used as the trace of failing tests, and by the login tests to search the report's raw fields for
// a password. The kind is written as its number, since an enum class has no text of its own.
std::string Describe(const ConfigReport& report) {
  std::string text = "failure: " + report.failure + "\n";
  for (const auto& line : report.lines) {
    text += "  line " + std::to_string(line.line) + " kind " +
            std::to_string(static_cast<int>(line.kind)) + ": " + line.text + " -- " + line.reason +
            "\n";
  }
  return text;
}

// The line of `text` that starts with `start`, without its line end; empty
// when there is none.
std::string LineOf(const std::string& text, const std::string& start) {
  // The line break is part of the search, so the very first line of the text is never found, and
  // of several matching lines the last one is taken.
  const std::size_t at = text.rfind("\n" + start);
  if (at == std::string::npos)
    return {};
  // With "a\n  bc\nd" and start "  b", the break is at 1 and the next one at 6, so 6 - 1 - 1 = 4
  // characters are taken: "  bc". Where no further break follows, the length is far too large and
  // substr stops at the end of the text.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

struct ExpectedLine {
  int line;
  Kind kind;
  std::string reason;  // a part of the reason
};

// The report names exactly the lines of `expected`, each with its kind and a
// reason holding the expected part.
void ExpectLines(const ConfigReport& report, const std::vector<ExpectedLine>& expected) {
  // The count catches lines the report names beyond the expected ones. It does not stop the test,
  // so the loop below can still tell which expected line is absent. The order of the lines is not
  // compared.
  EXPECT_EQ(report.lines.size(), expected.size());
  for (const auto& each : expected) {
    const bool found =
        std::any_of(report.lines.begin(), report.lines.end(), [&](const CheckedLine& line) {
          return line.line == each.line && line.kind == each.kind &&
                 line.reason.find(each.reason) != std::string::npos;
        });
    EXPECT_TRUE(found) << "expected on line " << each.line << ": " << each.reason;
  }
}

// One settings file with its expected report. The rows show how a key is read: the number at its
// front counts, so "12abc" is 12 and "abc" is 0. A UDP site gets by with a note, a TCP site is
// refused. Numbers above 999 are skipped without harm, yet 40000 fails the start, even on a line
// whose address alone would have it skipped.
struct BrokenFile {
  const char* name;
  std::string sites;  // the lines of [Sites], from line 4 on
  std::vector<ExpectedLine> lines;
  std::string failure;  // a part of the start's error; empty: the start succeeds
  // Compared only when failure is not empty, so rows whose start succeeds can leave it out.
  int failureLine = 0;
};

const std::string kHead = "[TCP Server Service]\nlocal_port=5005\n[Sites]\n";

// Site lines start on line 4.
const BrokenFile kBrokenFiles[] = {
    {"Clean", "1=10.0.0.1\n2=10.0.0.2,udp\n0=10.0.0.3,udp\n999=10.0.0.4\n", {}, ""},

    // Keys that are no site number.
    {"WordKeyTcp",
     "abc=10.0.0.1\n",
     {{4, Kind::kRefused, "\"abc\" reads as site 0, and a TCP site needs a number from 1 to 999"}},
     "Socket element 0 is the listener",
     4},
    {"WordKeyUdp",
     "abc=10.0.0.1,udp\n",
     {{4, Kind::kNote, "\"abc\" is not a plain site number: it reads as site 0"}},
     ""},
    {"TrailingTextKeyTcp",
     "12abc=10.0.0.1\n",
     {{4, Kind::kRefused, "\"12abc\" of a TCP site is not a number as a whole"}},
     "Type mismatch",
     4},
    {"TrailingTextKeyUdp", "12abc=10.0.0.1,udp\n", {{4, Kind::kNote, "it reads as site 12"}}, ""},
    {"KeyAbove999",
     "1000=10.0.0.1\n5000=10.0.0.2,udp\n",
     {{4, Kind::kSkipped, "reads as site 1000, and site numbers run to 999"},
      {5, Kind::kSkipped, "reads as site 5000"}},
     ""},
    {"KeyZeroTcp", "0=10.0.0.1\n", {{4, Kind::kRefused, "reads as site 0"}}, "listener", 4},
    {"NegativeKeyTcp",
     "-3=10.0.0.1\n",
     {{4, Kind::kRefused, "reads as site -3, and a TCP site needs"}},
     "Socket element -3 is out of range",
     4},
    {"NegativeKeyUdp",
     "-3=10.0.0.1,udp\n",
     {{4, Kind::kNote, "the service refuses every chunk this site sends"}},
     ""},
    {"KeyOverflowingEvenOnASkippedLine",
     "40000=localhost\n",
     {{4, Kind::kRefused, "\"40000\" reads as 40000, beyond any site number"}},
     "Overflow",
     4},

    // Addresses that no sender ever has.
    {"NoFullStops",
     "1=localhost\n2=10.0.7\n",
     {{4, Kind::kSkipped, "fewer than three full stops"}, {5, Kind::kSkipped, "no IPv4 address"}},
     ""},
    {"HostName", "1=pbx.branch.example.com\n", {{4, Kind::kNote, "names are never looked up"}}, ""},
    {"Letters", "1=a.b.c.d\n", {{4, Kind::kNote, "\"a.b.c.d\" is a name or other text"}}, ""},
    {"BlankBeforeTheComma",
     "1=10.0.0.1 ,udp\n",
     {{4, Kind::kNote, "\"10.0.0.1 \" has a blank before or after it"}},
     ""},
    {"UdpInCapitals",
     "1=10.0.0.1,UDP\n2=10.0.0.2, udp\n",
     {{4, Kind::kNote, "\",UDP\" makes a TCP site"},
      {5, Kind::kNote, "\", udp\" makes a TCP site"}},
     ""},
    {"NothingAfterTheComma", "1=10.0.0.1,\n", {{4, Kind::kNote, "nothing follows the comma"}}, ""},
    {"NumbersOutOfRange",
     "1=300.0.0.1\n2=1.2.3.4.5\n",
     {{4, Kind::kNote, "is not an IPv4 address"}, {5, Kind::kNote, "is not an IPv4 address"}},
     ""},
    {"LeadingZero", "1=010.0.0.1\n", {{4, Kind::kNote, "has a leading zero"}}, ""},
    {"KnownOptionsAreNoProblem", "1=10.0.0.1,silence=60\n2=10.0.0.2,udp, silence = 0\n", {}, ""},
    {"UdpAfterAnOption",
     "1=10.0.0.1,silence=60,udp\n",
     {{4, Kind::kNote, "\"udp\" makes a UDP site only as the second comma part"}},
     ""},

    // Site options the start refuses.
    {"UnknownOption",
     "1=10.0.0.1,framed=line\n2=10.0.0.2,udp,framed=line\n",
     {{4, Kind::kRefused, "the site option \"framed=line\" is unknown"},
      {5, Kind::kRefused, "the site option \"framed=line\" is unknown"}},
     "Unknown option for site 1: framed=line",
     4},
    {"MalformedOrRepeatedOption",
     "1=10.0.0.1\n2=10.0.0.2,silence=soon\n3=10.0.0.3,silence=-1\n4=10.0.0.4,silence=1,silence=2\n",
     {{5, Kind::kRefused, "the site option \"silence=soon\" is malformed or given twice"},
      {6, Kind::kRefused, "\"silence=-1\" is malformed"},
      {7, Kind::kRefused, "\"silence=2\" is malformed or given twice"}},
     "Invalid option for site 2: silence=soon",
     5},

    // Dial-out options that do not go together.
    {"DialOutSites", "21=10.1.2.3,dial=1752\n22=10.1.2.4, dial = 2300 ,silence=60\n", {}, ""},
    {"DialOptionsThatDoNotGoTogether",
     "21=10.1.2.3,udp,dial=1752\n22=10.1.2.4,login=panasonic\n23=a.b.c.d,dial=1752\n"
     "24=10.1.2.6,dial=0\n",
     {{4, Kind::kRefused, "the site's options do not go together"},
      {5, Kind::kRefused, "(only a dial-out site, with dial=PORT, logs in)"},
      {6, Kind::kRefused, "(the address \"a.b.c.d\" is no IPv4 address in digits"},
      {7, Kind::kRefused, "\"dial=0\" is malformed or given twice: the options after a "}},
     "Invalid option for site 21: dial=1752 (a dial-out site is never UDP)",
     4},

    // Duplicates.
    {"DuplicateAddress",
     "1=10.0.0.1\n2=10.0.0.1,udp\n",
     {{5, Kind::kRefused, "\"10.0.0.1\" is given already on line 4"}},
     "Duplicate IP: 10.0.0.1 for site 2 and 1",
     5},
    {"DuplicateTcpSite",
     "12=10.0.0.1\n12.0=10.0.0.2\n",
     {{5, Kind::kRefused, "TCP site 12 is given already on line 4"}},
     "Socket element 12 exists already",
     5},
    {"OneNumberForTcpAndUdpIsAccepted", "1=10.0.0.1\n1=10.0.0.2,udp\n", {}, ""},
    {"EveryRefusedLineIsFoundTheFirstFailsTheStart",
     "0=10.0.0.1\n1=10.0.0.2\n1=10.0.0.3\n3=10.0.0.2\n",
     {{4, Kind::kRefused, "reads as site 0"},
      {6, Kind::kRefused, "TCP site 1 is given already on line 5"},
      {7, Kind::kRefused, "\"10.0.0.2\" is given already on line 5"}},
     "Socket element 0 is the listener",
     4},

    // The file's layout.
    {"RepeatedSectionIsMerged",
     "1=10.0.0.1\n[sites]\n2=10.0.0.2\n",
     {{5, Kind::kNote,
       "a repeated section: its entries are merged with those of the [Sites] on "
       "line 3"}},
     ""},
    {"UnknownSection",
     "1=10.0.0.1\n[Site]\n2=10.0.0.2\n",
     {{5, Kind::kSkipped, "the service reads no section of this name"}},
     ""},
    {"LineWithoutEquals",
     "1=10.0.0.1\n2 10.0.0.2\n",
     {{5, Kind::kSkipped, "neither key=value, a [section] header nor a comment"}},
     ""},
    {"UnclosedHeader",
     "1=10.0.0.1\n[More sites\n2=10.0.0.2\n",
     {{5, Kind::kSkipped, "a \"[\" without its \"]\""}},
     ""},
    {"KeysOfTheSettingsSection",
     "1=10.0.0.1\n[TCP Server Service]\nfile_intervall=5\ncolour=blue\nlocal_port=1\n",
     {{5, Kind::kNote, "a repeated section"},
      {6, Kind::kSkipped,
       "knows no key \"file_intervall\" in [TCP Server Service]: it is not read "
       "(did you mean file_interval?)"},
      {7, Kind::kSkipped, "knows no key \"colour\""},
      {8, Kind::kSkipped, "local_port is given already on line 2, which counts"}},
     ""},
};

// googletest finds this function by the argument's type and uses it to print the parameter.
// Without it a failing case would show the bytes of the struct.
void PrintTo(const BrokenFile& c, std::ostream* os) {
  *os << c.name;
}

// Empty on purpose: it only ties the parameter type to a suite name, and each test builds its own
// file.
class BrokenFiles : public ::testing::TestWithParam<BrokenFile> {};

TEST_P(BrokenFiles, NameEveryLineAndTheOutcome) {
  const BrokenFile& c = GetParam();
  const ConfigReport report = Check(kHead + c.sites);
  // Adds the whole report to each failure message below, including those raised inside
  // ExpectLines.
  SCOPED_TRACE(Describe(report));
  ExpectLines(report, c.lines);
  // Skipped and noted lines do not fail a start: several rows expect such lines together with a
  // successful one.
  if (c.failure.empty()) {
    EXPECT_TRUE(report.StartSucceeds());
  } else {
    EXPECT_FALSE(report.StartSucceeds());
    EXPECT_NE(report.failure.find(c.failure), std::string::npos);
    EXPECT_EQ(report.failureLine, c.failureLine);
    // A refused line quotes the start's own error.
    for (const auto& line : report.lines) {
      if (line.kind == Kind::kRefused && line.line == c.failureLine) {
        EXPECT_NE(line.reason.find(report.failure), std::string::npos) << line.reason;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, BrokenFiles, ::testing::ValuesIn(kBrokenFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckConfig, TheSiteTableIsTheStartsWithItsOptionsRaw) {
  const ConfigReport report =
      Check(kHead + "012=10.0.0.12\n7=10.0.0.7,udp,silence=60\n1000=10.0.0.9\n8=10.0.0.8,tcp\n");
  ASSERT_EQ(report.sites.size(), 3u);
  const CheckedSite& tcp = report.sites[0];
  EXPECT_EQ(tcp.line, 4);
  // The key keeps its spelling while the number is what it reads as, so "012" and 12 stand side by
  // side.
  EXPECT_EQ(tcp.key, "012");
  EXPECT_EQ(tcp.number, 12);
  EXPECT_EQ(tcp.address, "10.0.0.12");
  EXPECT_FALSE(tcp.udp);
  EXPECT_EQ(tcp.options, "");
  EXPECT_EQ(report.sites[1].number, 7);
  EXPECT_TRUE(report.sites[1].udp);
  // The udp part decides the protocol and is taken out of the options; what follows it stays as
  // written.
  EXPECT_EQ(report.sites[1].options, "silence=60");
  EXPECT_EQ(report.sites[2].line, 7);
  // "tcp" is no protocol word to the reader: the site is TCP because "udp" is absent, and the text
  // remains among the options.
  EXPECT_EQ(report.sites[2].options, "tcp");
}

TEST(CheckConfig, ShowsEachSitesFramingAndTheServiceWideKeys) {
  // The service-wide keys set line framing with lowercase off. Site 2 then changes only the
  // framing and site 3 only the lowercase flag, so each shows that the half it leaves alone comes
  // from the service-wide key.
  const ConfigReport report = Check(
      "[TCP Server Service]\nlocal_port=5005\nframing=line\nlowercase=0\n[Sites]\n"
      "1=10.0.0.1\n2=10.0.0.2,udp,framing=chunk\n3=10.0.0.3,lowercase=1\n");
  EXPECT_TRUE(report.StartSucceeds()) << report.failure;
  ASSERT_EQ(report.sites.size(), 3u);
  EXPECT_EQ(report.sites[0].framing, (SiteFraming{Framing::kLine, false}));
  EXPECT_EQ(report.sites[1].framing, (SiteFraming{Framing::kChunk, false}));
  EXPECT_EQ(report.sites[2].framing, (SiteFraming{Framing::kLine, true}));
  const std::string text = ConfigReportText(report);
  EXPECT_NE(text.find("framing                 line (records kept whole)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("lowercase               off (the case as sent)"), std::string::npos) << text;
  EXPECT_NE(text.find("protocol  line  framing          options\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TCP       6     line, case kept\n"), std::string::npos) << text;
  EXPECT_NE(text.find("UDP       7     chunk, case kept  framing=chunk\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("TCP       8     line             lowercase=1\n"), std::string::npos) << text;

  // Without either key the framing is chunk, and the absence of "case kept" shows that lowercase
  // is on by default.
  const ConfigReport plain = Check(kHead + "1=10.0.0.1\n");
  EXPECT_NE(ConfigReportText(plain).find("TCP       4     chunk\n"), std::string::npos)
      << ConfigReportText(plain);
  // A bad framing value is caught in both places: on a site it refuses that site's line and names
  // the allowed values, as a service-wide key it fails the start on the key's own line.
  const ConfigReport bad = Check(kHead + "1=10.0.0.1,framing=lines\n");
  ASSERT_EQ(bad.lines.size(), 1u);
  EXPECT_NE(bad.lines[0].reason.find("framing=chunk|line"), std::string::npos)
      << bad.lines[0].reason;
  const ConfigReport badKey = Check("[TCP Server Service]\nframing=whole\n[Sites]\n");
  EXPECT_EQ(badKey.failure, "Invalid value for framing: whole");
  EXPECT_EQ(badKey.failureLine, 2);
}

struct SettingCase {
  std::string line;  // in [TCP Server Service], line 2
  std::string key;
  std::string value;
  int sourceLine;    // 0: the default
  std::string note;  // a part of a note; empty: none
};

// file_interval, local_port and append_return take the number at the front of the value: "10
// minutes" is 10, "yes" is 0, and an empty file_interval is 0, not the default of 600. An empty
// status_interval or login_timeout keeps its default instead. The note is what tells the reader
// which of these happened.
const SettingCase kSettingCases[] = {
    {"", "file_interval", "600 s", 0, ""},
    // A key read with a default no value can be still says what it means.
    {"", "finish_on_close", "off (finished at the next rotation)", 0, ""},
    {"finish_on_close=1", "finish_on_close", "on (a closed connection's file is finished at once)",
     2, ""},
    {"finish_on_close=", "finish_on_close", "off (finished at the next rotation)", 2,
     "empty: the default holds"},
    {"file_interval=60", "file_interval", "60 s", 2, ""},
    {"FILE_INTERVAL=60", "file_interval", "60 s", 2, ""},
    {"file_interval=10 minutes", "file_interval", "10 s", 2,
     "\"10 minutes\" is read as the number 10"},
    {"file_interval=90.5", "file_interval", "90 s", 2, "rounded to a whole number"},
    {"file_interval=0", "file_interval", "0 s", 2, "timed rotation is off"},
    {"file_interval=-5", "file_interval", "-5 s", 2, "timed rotation is off"},
    {"file_interval=", "file_interval", "0 s", 2, "\"\" is read as the number 0"},
    {"disconnect_interval=0", "disconnect_interval", "0 s", 2, "forced disconnect"},
    {"", "disconnect_interval", "28800 s", 0, ""},
    {"local_port=80", "local_port", "80", 2, "a privileged port"},
    {"local_port=5005abc", "local_port", "5005", 2, "\"5005abc\" is read as the number 5005"},
    {"", "local_port", "5005", 0, ""},
    {"append_return=1", "append_return", "on (CR LF after each chunk)", 2, ""},
    {"append_return=yes", "append_return", "off (nothing after each chunk)", 2,
     "\"yes\" is read as the number 0"},
    {"max_count=100", "max_count", "100", 2, ""},
    // The health watch's keys: read strictly, an empty value keeps the default.
    {"", "silence_interval", "off (no silent-site warning)", 0, ""},
    {"silence_interval=1800", "silence_interval", "1800 s", 2, ""},
    {"silence_interval=0", "silence_interval", "off (no silent-site warning)", 2, ""},
    {"", "status_interval", "15 s", 0, ""},
    {"status_interval=", "status_interval", "15 s", 2, "empty: the default holds"},
    {"status_interval=60", "status_interval", "60 s", 2, ""},
    {"keepalive_interval=30", "keepalive_interval", "30 s", 2, ""},
    {"", "keepalive_interval", "off (no keep-alive probes)", 0, ""},
    {"finished_files_warning=10000", "finished_files_warning", "above 10000 finished files", 2, ""},
    {"status_file=", "status_file", "off (no status file)", 2, "no status file is written"},
    {"status_file=/var/lib/node_exporter/pbx.prom", "status_file",
     "/var/lib/node_exporter/pbx.prom", 2, ""},
    // Read after the sites, by the dial-out step.
    {"", "login_timeout", "10 s for each expect step", 0, ""},
    {"login_timeout=30", "login_timeout", "30 s for each expect step", 2, "no site dials out"},
    {"login_timeout=", "login_timeout", "10 s for each expect step", 2, "empty: the default holds"},
};

TEST(CheckConfig, GivesEachSettingItsValueItsSourceAndItsNotes) {
  for (const auto& c : kSettingCases) {
    SCOPED_TRACE("line=\"" + c.line + "\"");
    const ConfigReport report = Check("[TCP Server Service]\n" + c.line + "\n[Sites]\n");
    // None of these values stops the start, odd as some are; the ones that do have tests of their
    // own.
    ASSERT_TRUE(report.StartSucceeds()) << report.failure;
    // The report has an entry for each known key, given or not, so a default can be looked up in
    // the same way as a value from the file.
    ASSERT_EQ(report.settings.size(), SettingsKeys().size());
    const auto setting =
        std::find_if(report.settings.begin(), report.settings.end(),
                     [&](const CheckedSetting& each) { return each.key == c.key; });
    ASSERT_NE(setting, report.settings.end());
    EXPECT_EQ(setting->value, c.value);
    EXPECT_EQ(setting->line, c.sourceLine);
    if (c.note.empty()) {
      // The message is evaluated only when the expectation fails, which means there is a note, so
      // front() is not called on an empty list.
      EXPECT_TRUE(setting->notes.empty()) << setting->notes.front();
    } else {
      // A key may have several notes, so one that holds the expected part is enough.
      EXPECT_TRUE(std::any_of(
          setting->notes.begin(), setting->notes.end(),
          [&](const std::string& note) { return note.find(c.note) != std::string::npos; }))
          << ::testing::PrintToString(setting->notes);
    }
  }
}

TEST(CheckConfig, ASettingTheStartFailsOnEndsTheReadingButNotTheCheck) {
  const ConfigReport report =
      Check("[TCP Server Service]\nfile_interval=60\nlocal_port=0\n[Sites]\n0=10.0.0.1\n1=host\n");
  EXPECT_EQ(report.failure, "Invalid local_port: '0' (the port must lie within 1 to 65535)");
  EXPECT_EQ(report.failureLine, 3);
  ASSERT_EQ(report.settings.size(), SettingsKeys().size());
  // Settings keep the order in which they are read: file_interval comes before local_port and so
  // still has its value. The fixed indexes 0 and 2 depend on that order.
  EXPECT_EQ(report.settings[0].value, "60 s");
  EXPECT_EQ(report.settings[2].key, "local_port");
  // The key that fails has no value, only a note saying that the start fails on it. The keys read
  // after it are marked as not read, which keeps them from looking like defaults.
  EXPECT_EQ(report.settings[2].value, "");
  EXPECT_NE(report.settings[2].notes.at(0).find("the start fails here"), std::string::npos);
  for (const auto* key : {"append_return", "max_count", "silence_interval", "status_file"}) {
    const auto setting = std::find_if(report.settings.begin(), report.settings.end(),
                                      [&](const CheckedSetting& each) { return each.key == key; });
    ASSERT_NE(setting, report.settings.end());
    EXPECT_NE(setting->notes.at(0).find("not read"), std::string::npos) << key;
  }
  // The site lines are checked all the same.
  ASSERT_EQ(report.lines.size(), 2u) << Describe(report);
  EXPECT_EQ(report.lines[0].kind, Kind::kRefused);
  // "host" has no full stops, so its line is passed over; the line before it is refused because 0
  // is no number for a TCP site.
  EXPECT_EQ(report.lines[1].kind, Kind::kSkipped);
}

// The default status file lies beside the settings file, which is the
// program's; a relative one is taken from there.
TEST(CheckConfig, TheStatusFileIsShownWhereTheServiceWritesIt) {
  // The first row leaves the key out and gets the default name. That differs from a bare
  // "status_file=", which turns the file off.
  for (const auto& [line, name] : {std::pair<std::string, std::string>{"", "pbxcollector.prom"},
                                   {"status_file=health/pbx.prom", "health/pbx.prom"}}) {
    SettingsFile file("[TCP Server Service]\n" + line + "\n[Sites]\n");
    const ConfigReport report = CheckConfig(*file.reader);
    const auto setting =
        std::find_if(report.settings.begin(), report.settings.end(),
                     [](const CheckedSetting& each) { return each.key == "status_file"; });
    ASSERT_NE(setting, report.settings.end());
    EXPECT_EQ(setting->value, (std::filesystem::path(file.path).parent_path() / name).string())
        << line;
  }
}

TEST(CheckConfig, AMalformedHealthKeyFailsOnItsLineAndTheLaterOnesAreNotRead) {
  // silence_interval is read before status_interval and keepalive_interval after it, so one bad
  // value in the middle shows all three outcomes: a value, the failure, and not read.
  const ConfigReport report = Check(
      "[TCP Server Service]\nsilence_interval=600\nstatus_interval=0\n[Sites]\n"
      "1=10.0.0.1,silence=abc\n");
  EXPECT_EQ(report.failure, "Invalid value for status_interval: 0");
  EXPECT_EQ(report.failureLine, 3);
  const auto find = [&](std::string_view key) {
    return std::find_if(report.settings.begin(), report.settings.end(),
                        [&](const CheckedSetting& each) { return each.key == key; });
  };
  ASSERT_NE(find("silence_interval"), report.settings.end());
  EXPECT_EQ(find("silence_interval")->value, "600 s");
  ASSERT_NE(find("status_interval"), report.settings.end());
  EXPECT_EQ(find("status_interval")->value, "");
  // at(0) throws where there is no note at all, so a missing note fails the test instead of
  // reading past the end of the list.
  EXPECT_NE(find("status_interval")->notes.at(0).find("the start fails here"), std::string::npos);
  ASSERT_NE(find("keepalive_interval"), report.settings.end());
  EXPECT_NE(find("keepalive_interval")->notes.at(0).find("not read"), std::string::npos);
  // The site line is checked all the same, and refused with its own reason.
  ASSERT_EQ(report.lines.size(), 1u) << Describe(report);
  EXPECT_EQ(report.lines[0].line, 5);
  EXPECT_EQ(report.lines[0].kind, Kind::kRefused);
  EXPECT_NE(report.lines[0].reason.find("\"silence=abc\" is malformed"), std::string::npos)
      << report.lines[0].reason;
}

TEST(CheckConfig, FailuresBeforeAnyLine) {
  {
    // A missing section has no line to blame, so failureLine stays 0. The message goes on with the
    // path of a temporary file, hence only its beginning is compared.
    const ConfigReport report = Check("[TCP Server Service]\nlocal_port=5005\n");
    EXPECT_EQ(report.failure.rfind("Can't find [Sites] section in config file: ", 0), 0u)
        << report.failure;
    EXPECT_EQ(report.failureLine, 0);
    EXPECT_TRUE(report.lines.empty()) << Describe(report);
  }
  {
    SettingsFile file("");
    // The file is removed after the reader was made for it, which gives a reader whose file is
    // gone by the time CheckConfig uses it.
    std::filesystem::remove(file.path);
    const ConfigReport report = CheckConfig(*file.reader);
    EXPECT_EQ(report.failure, "INI file not found: " + file.path);
    EXPECT_TRUE(report.settings.empty());
  }
  {
    SettingsFile file("");
    std::filesystem::remove(file.path);
    // A folder with the settings file's name exists but cannot be read as a file. The end of the
    // message is the system's own wording for this error, as Linux gives it.
    std::filesystem::create_directory(file.path);
    const ConfigReport report = CheckConfig(*file.reader);
    EXPECT_EQ(report.failure, "Can't read INI file: " + file.path + ": Is a directory");
    EXPECT_TRUE(report.settings.empty());
    EXPECT_TRUE(report.lines.empty());
    // The whole text is compared: when the file could not be read there are no tables, just the
    // path and the outcome.
    EXPECT_EQ(ConfigReportText(report), "Settings file: " + file.path +
                                            "\n\nThe start would fail, reporting: Can't read INI "
                                            "file: " +
                                            file.path + ": Is a directory\n");
  }
}

// The start makes the data folder once the settings are read: its failure
// there is the check's only where the settings pass.
TEST(CheckConfig, TheDataFoldersFailureIsTheOutcomeWhereTheSettingsPass) {
  CheckEnvironment environment;
  // The check does not create the folder in this test: the caller hands in the error, and
  // CheckConfig decides whether it becomes the outcome.
  environment.dataFolderFailure = "create folder /opt/pbx/data/: File exists";
  const struct {
    std::string sites;
    std::string failure;
    std::int32_t line;
  } cases[] = {
      {"1=10.0.0.1\n", environment.dataFolderFailure, 0},
      {"1=10.0.0.1\n2=10.0.0.1\n", "Duplicate IP: 10.0.0.1 for site 2 and 1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sites);
    SettingsFile file("[Sites]\n" + c.sites);
    const ConfigReport report = CheckConfig(*file.reader, environment);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.failureLine, c.line);
  }
  SettingsFile file("[Sites]\n1=10.0.0.1\n");
  const std::string text = ConfigReportText(CheckConfig(*file.reader, environment));
  EXPECT_NE(text.find("\nThe start would fail, reporting: create folder /opt/pbx/data/: File "
                      "exists\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(CheckConfig(*file.reader).StartSucceeds()) << "no failure: the start goes on";
}

// The start listens last: the port is tried, with the port read, only where
// everything before passes, and its failure stands on local_port's line.
TEST(CheckConfig, ThePortIsTriedLastAndItsFailureIsLocalPortsLine) {
  std::vector<std::int32_t> tried;
  const struct {
    std::string file;
    std::string dataFolderFailure;
    std::string failure;
    std::int32_t line;
    // The ports the check must have asked about: one entry when all earlier steps pass, none when
    // one of them fails.
    std::vector<std::int32_t> tried;
  } cases[] = {
      {"[TCP Server Service]\nfile_interval=0\nlocal_port=7001\n[Sites]\n1=10.0.0.1\n",
       "",
       "Listen on port 7001: Address already in use",
       3,
       {7001}},
      // The default port, from no line.
      {"[Sites]\n1=10.0.0.1\n", "", "Listen on port 5005: Address already in use", 0, {5005}},
      {"[TCP Server Service]\nlocal_port=7001\n[Sites]\n1=10.0.0.1\n2=10.0.0.1\n",
       "",
       "Duplicate IP: 10.0.0.1 for site 2 and 1",
       5,
       {}},
      {"[TCP Server Service]\nlocal_port=7001\nstatus_interval=0\n[Sites]\n1=10.0.0.1\n",
       "",
       "Invalid value for status_interval: 0",
       3,
       {}},
      {"[Sites]\n1=10.0.0.1\n",
       "create folder /d/: File exists",
       "create folder /d/: File exists",
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    tried.clear();
    CheckEnvironment environment;
    environment.dataFolderFailure = c.dataFolderFailure;
    // Plays the listening step: it records the port it is given and returns an error text. An
    // empty text means that the port can be had, as in the last part of this test.
    environment.portFailure = [&](std::int32_t port) {
      tried.push_back(port);
      return "Listen on port " + std::to_string(port) + ": Address already in use";
    };
    SettingsFile file(c.file);
    const ConfigReport report = CheckConfig(*file.reader, environment);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.failureLine, c.line);
    // Comparing the whole list shows the number of tries as well as the port: a second try, or a
    // try after an earlier failure, would add an entry.
    EXPECT_EQ(tried, c.tried);
  }
  // A port the start takes leaves the outcome as it was.
  CheckEnvironment environment;
  environment.portFailure = [](std::int32_t) { return std::string(); };
  SettingsFile file("[Sites]\n1=10.0.0.1\n");
  EXPECT_TRUE(CheckConfig(*file.reader, environment).StartSucceeds());
}

// The status file's and the cursor file's folders: a missing one is noted on
// its key, never a failure, for the service starts without them.
TEST(CheckConfig, NotesAStatusOrCursorFolderTheMachineLacks) {
  const std::string forward =
      "[Forward]\nnats_servers=nats://127.0.0.1:4222\nstate_file=/var/cursors/pbx.cursors\n";
  // The status file's folder will be reported as present and the cursor file's as missing, so one
  // report shows both results.
  SettingsFile file(
      "[TCP Server Service]\nstatus_file=/var/health/pbx.prom\n[Sites]\n"
      "1=10.0.0.1\n" +
      forward);
  std::vector<std::string> asked;
  // The secrets path lies in the test's own temporary folder, and no file is written there: this
  // [Forward] section names no secret.
  CheckEnvironment environment{"pbx1", (file.folder.Path() / "pbxcollector.secrets").string()};
  // Records each folder asked about. An empty answer means nothing is wrong; otherwise the report
  // adds the consequence for the key after a colon.
  environment.folderProblem = [&](const std::string& folder) {
    asked.push_back(folder);
    return folder == "/var/health" ? std::string() : "the folder " + folder + " does not exist";
  };
  const ConfigReport report = CheckConfig(*file.reader, environment);
  // The check asks for the folder that holds each file, not for the file itself: first the status
  // file's, then the cursor file's, once each.
  EXPECT_EQ(asked, (std::vector<std::string>{"/var/health", "/var/cursors"}));
  const auto status =
      std::find_if(report.settings.begin(), report.settings.end(),
                   [](const CheckedSetting& each) { return each.key == "status_file"; });
  ASSERT_NE(status, report.settings.end());
  EXPECT_TRUE(status->notes.empty()) << status->notes.front();
  ASSERT_TRUE(report.forward.has_value());
  const auto cursors =
      std::find_if(report.forward->settings.begin(), report.forward->settings.end(),
                   [](const CheckedSetting& each) { return each.key == "state_file"; });
  ASSERT_NE(cursors, report.forward->settings.end());
  EXPECT_EQ(cursors->notes, (std::vector<std::string>{
                                "the folder /var/cursors does not exist: the forwarder cannot "
                                "keep its cursors there"}));
  // Where forwarding is built, the outcome stays as the settings make it.
  if (ForwardingAvailable()) {
    EXPECT_TRUE(report.StartSucceeds()) << report.failure;
  }

  // No status file: no folder to look at.
  asked.clear();
  SettingsFile off("[TCP Server Service]\nstatus_file=\n[Sites]\n");
  CheckConfig(*off.reader, environment);
  EXPECT_TRUE(asked.empty());
}

// An account that can neither read nor write what it is told of.
class ShutOutAccount final : public platform::AccountView {
 public:
  // Takes one path that cannot be read and one folder that cannot be written in; the questions
  // below are answered by comparing with these two exactly.
  ShutOutAccount(std::string unreadable, std::string unwritable)
      : unreadable_(std::move(unreadable)), unwritable_(std::move(unwritable)) {}
  const std::string& Name() const override { return name_; }
  std::string CannotRead(const std::string& path) const override {
    // An empty answer means that access is granted. The comparison is of plain text, so a trailing
    // separator would make a path count as another one.
    return path == unreadable_ ? "the service's account pbx cannot read " + path : std::string();
  }
  std::string CannotWriteIn(const std::string& folder) const override {
    return folder == unwritable_ ? "the service's account pbx cannot write in " + folder
                                 : std::string();
  }

 private:
  // Kept as a member because Name() returns a reference, which must stay valid as long as the
  // account does.
  std::string name_ = "pbx";
  std::string unreadable_;
  std::string unwritable_;
};

// Run by root on the service's behalf, the check judges as its account.
TEST(CheckConfig, JudgesTheFilesAsTheServicesAccountFindsThem) {
  SettingsFile file(
      "[TCP Server Service]\nstatus_file=/var/health/pbx.prom\n[Sites]\n"
      "1=10.0.0.1\n");
  // Written without a trailing separator, while environment.dataFolder below has one. The expected
  // messages have none either, so the check must ask about the folder without it.
  const std::string data = file.folder.Path().string() + "/data";
  const struct {
    const char* name;
    std::string unreadable;
    std::string unwritable;
    // Decides how serious a data folder without write access is. If it does not exist either, the
    // start fails as it cannot make it; if it is there, the start goes on and the finding appears
    // in machine alone.
    bool dataExists;
    std::string failure;
    // Findings about folders on the machine. The missing data folder is listed here and is the
    // failure too, while the unreadable settings file is a failure only.
    std::vector<std::string> machine;
  } cases[] = {
      {"all open", "", "", false, "", {}},
      {"a settings file it cannot read",
       file.path,
       "",
       true,
       "the service's account pbx cannot read " + file.path +
           ": the service cannot read its settings",
       {}},
      {"a data folder it cannot make",
       "",
       data,
       false,
       "the service's account pbx cannot write in " + data +
           ": the service cannot keep its call records there",
       {"the service's account pbx cannot write in " + data +
        ": the service cannot keep its call records there"}},
      {"a data folder there but shut",
       "",
       data,
       true,
       "",
       {"the service's account pbx cannot write in " + data +
        ": the service cannot keep its call records there"}},
      {"a status folder it cannot write in",
       "",
       "/var/health",
       true,
       "",
       {"the service's account pbx cannot write in /var/health: the service cannot write its "
        "status file there"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment keeps just a pointer, so the account must live until CheckConfig has
    // returned.
    const ShutOutAccount account(c.unreadable, c.unwritable);
    CheckEnvironment environment;
    environment.dataFolder = data + "/";
    environment.account = &account;
    // Reports only the data folder as missing, and only where the row says so. In the first row it
    // is missing but can be written, which gives no finding: a folder the service can make is no
    // problem.
    environment.folderProblem = [&](const std::string& folder) {
      return folder == data && !c.dataExists ? "the folder " + folder + " does not exist"
                                             : std::string();
    };
    const ConfigReport report = CheckConfig(*file.reader, environment);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.machine, c.machine);
  }
}

TEST(ConfigReportText, ShowsTheSitesTheLinesAndTheOutcome) {
  const std::string good = ConfigReportText(Check(kHead + "1=10.0.0.1\n2=10.0.0.2,udp\n"));
  EXPECT_NE(good.find("local_port              5005"), std::string::npos) << good;
  EXPECT_NE(good.find("silence_interval        off (no silent-site warning)"), std::string::npos)
      << good;
  // Next to a value stands its source: the line and the text as written there.
  EXPECT_NE(good.find("line 2: \"5005\""), std::string::npos) << good;
  EXPECT_NE(good.find("[Sites]  2 sites"), std::string::npos) << good;
  EXPECT_NE(good.find("\"10.0.0.1\"  TCP       4"), std::string::npos) << good;
  EXPECT_NE(good.find("\"10.0.0.2\"  UDP       5"), std::string::npos) << good;
  EXPECT_NE(good.find("The start would succeed"), std::string::npos) << good;

  const std::string bad = ConfigReportText(Check(kHead + "1=10.0.0.1\n2=10.0.0.1\n"));
  // The text repeats the refused line itself after the word "refused", so an operator can find it
  // without counting lines.
  EXPECT_NE(bad.find("line 5: refused: 2=10.0.0.1"), std::string::npos) << bad;
  EXPECT_NE(bad.find("The start would fail on line 5, reporting: Duplicate IP: 10.0.0.1 for "
                     "site 2 and 1\n"),
            std::string::npos)
      << bad;
}

// ---- [Forward] ----

constexpr const char* kSecretValue = "Zx9-hidden";

// One [Forward] section, an optional secrets file and the expected outcome. failureLine is where
// the start stops; refused lists all lines at fault, so it can hold more than that one.
struct ForwardCase {
  const char* name;
  std::string body;      // the lines after the [Forward] header (line 5), from line 6 on
  const char* secrets;   // the secrets file's text; nullptr: no secrets file
  // Matters only when secrets is set, as without a file there is nothing to give permissions to.
  unsigned mode = 0600;  // the secrets file's permissions
  std::string failure;   // a part of the start's error; empty: the start succeeds
  int failureLine = 0;
  std::vector<int> refused = {};  // the lines refused, in order
};

const std::string kForwardHead =
    "[TCP Server Service]\nlocal_port=5005\n[Sites]\n1=10.0.0.1\n"
    "[Forward]\n";
// The table below keeps pointers to this string's characters, so it has to be defined before the
// table and must not change afterwards.
const std::string kSecrets = std::string("nats_pw=") + kSecretValue + "\n";

const ForwardCase kForwardCases[] = {
    {"Servers", "nats_servers=nats://127.0.0.1:4222\n", nullptr, 0600, ""},
    {"PasswordFromTheSecretsFile",
     "nats_servers=nats://127.0.0.1:4222\nuser=collector\npassword={secret:nats_pw}\n",
     kSecrets.c_str(), 0600, ""},
    {"UnknownKeyFirstThenABadValue",
     "nats_servers=nats://a:1\nservers=nats://b:1\ninstance=a.b\n",
     nullptr,
     0600,
     "Unknown key in [Forward]: 'servers'",
     7,
     {7, 8}},
    {"PlainTextPassword",
     std::string("nats_servers=nats://a:1\nuser=u\npassword=") + kSecretValue + "\n",
     kSecrets.c_str(),
     0600,
     "Invalid password in [Forward]: write {secret:NAME}",
     8,
     {8}},
    {"SecretNotInTheFile",
     "nats_servers=nats://a:1\nuser=u\npassword={secret:other}\n",
     kSecrets.c_str(),
     0600,
     "no secret named 'other'",
     8,
     {8}},
    {"NoSecretsFile",
     "nats_servers=nats://a:1\nuser=u\npassword={secret:nats_pw}\n",
     nullptr,
     0600,
     "names a secret, but there is no secrets file",
     8,
     {8}},
    {"SecretsFileOthersMayRead",
     "nats_servers=nats://a:1\ntoken={secret:nats_pw}\n",
     kSecrets.c_str(),
     0644,
     "may be read or changed by other users: run chmod 600",
     7,
     {7}},
    {"TwoLogins",
     "nats_servers=nats://a:1\nuser=u\ntoken={secret:nats_pw}\n",
     kSecrets.c_str(),
     0600,
     "give one of credentials, user and password, or token",
     8,
     {8}},
    // The key the error names is to blame, not the last one read (token).
    {"CredentialsBesideAToken",
     "nats_servers=nats://a:1\ncredentials=/opt/c.creds\ntoken={secret:nats_pw}\n",
     kSecrets.c_str(),
     0600,
     "Invalid credentials in [Forward]: give one of credentials",
     7,
     {7}},
    {"RelativeStateFile",
     "nats_servers=nats://a:1\nstate_file=state/pbx.cursors\n",
     nullptr,
     0600,
     "Invalid state_file in [Forward]: 'state/pbx.cursors' is no absolute path",
     7,
     {7}},
    {"BadServerUrl",
     "stream=CDR\nnats_servers=http://a:1\n",
     nullptr,
     0600,
     "'http://a:1' is no nats://",
     7,
     {7}},
    // A key the section lacks: the header is to blame, and no line is refused.
    {"NoServers", "stream=CDR\n", nullptr, 0600, "Invalid nats_servers", 5},
};

class ForwardFiles : public ::testing::TestWithParam<ForwardCase> {};

// Checks each section from three sides: the start's error, the refused lines, and a printed text
// that has the section but not the secret's value.
TEST_P(ForwardFiles, AreCheckedAsTheStartReadsThemWithoutShowingASecret) {
  const ForwardCase& c = GetParam();
  SettingsFile file(kForwardHead + c.body);
  CheckEnvironment environment{"pbx1", (file.folder.Path() / "pbxcollector.secrets").string()};
  // A null pointer leaves the file unwritten, but the environment still names its path, and the
  // text is expected to show that path in each case.
  if (c.secrets) {
    testing::WriteFile(environment.secretsPath, c.secrets);
    // The permissions are set once the file exists. The cast works because the values of
    // std::filesystem::perms are the POSIX octal bits, so 0644 means the same in both.
    std::filesystem::permissions(environment.secretsPath,
                                 static_cast<std::filesystem::perms>(c.mode));
  }
  const ConfigReport report = CheckConfig(*file.reader, environment);
  SCOPED_TRACE(Describe(report));
  ASSERT_TRUE(report.forward.has_value());
  EXPECT_EQ(report.forward->line, 5);
  if (c.failure.empty()) {
    EXPECT_TRUE(report.StartSucceeds());
  } else {
    EXPECT_NE(report.failure.find(c.failure), std::string::npos);
    EXPECT_EQ(report.failureLine, c.failureLine);
  }
  std::vector<int> refused;
  for (const auto& line : report.lines) {
    if (line.kind == Kind::kRefused)
      refused.push_back(line.line);
    EXPECT_NE(line.kind, Kind::kSkipped) << "a [Forward] line is never passed over";
  }
  EXPECT_EQ(refused, c.refused);
  const std::string text = ConfigReportText(report);
  // Holds for the plain-text password row too, where the value stands in the settings file itself:
  // the refused line may be named, but its value may not be printed.
  EXPECT_EQ(text.find(kSecretValue), std::string::npos) << text;
  EXPECT_NE(text.find("[Forward]"), std::string::npos) << text;
  EXPECT_NE(text.find("secrets file: " + environment.secretsPath), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Forward, ForwardFiles, ::testing::ValuesIn(kForwardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckConfig, ShowsTheForwardValuesTheStartTakesAndTheSecretsFileByName) {
  SettingsFile file(kForwardHead +
                    "nats_servers=tls://a:4222, tls://b:4222\ninstance=berlin-3\nuser=collector\n"
                    "password={secret:nats_pw}\nstate_file=/opt/pbxcollector/state/x.cursors\n");
  CheckEnvironment environment{"pbx1.example.org",
                               (file.folder.Path() / "pbxcollector.secrets").string()};
  testing::WriteFile(environment.secretsPath, kSecrets);
  std::filesystem::permissions(environment.secretsPath, std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  const ConfigReport report = CheckConfig(*file.reader, environment);
  ASSERT_TRUE(report.StartSucceeds()) << report.failure;
  ASSERT_TRUE(report.forward.has_value());
  std::map<std::string, std::pair<std::string, int>> values;
  for (const auto& setting : report.forward->settings)
    values[setting.key] = {setting.value, setting.line};
  using Value = std::pair<std::string, int>;
  EXPECT_EQ(values["nats_servers"], (Value{"tls://a:4222, tls://b:4222", 6}));
  EXPECT_EQ(values["stream"], (Value{"PBX", 0}));
  EXPECT_EQ(values["instance"], (Value{"berlin-3", 7}));
  // The secret is shown by its name in the secrets file, which tells a maintainer what to look up
  // without giving the value away.
  EXPECT_EQ(values["password"], (Value{"the secret nats_pw of the secrets file", 9}));
  EXPECT_EQ(values["token"], (Value{"none", 0}));
  EXPECT_EQ(values["tls_ca"], (Value{"the system's certificate authorities", 0}));
  EXPECT_EQ(values["state_file"], (Value{"/opt/pbxcollector/state/x.cursors", 10}));
  // No key is left out of the report. The lookups above would add a missing key as an empty entry,
  // but that entry already fails its own comparison.
  EXPECT_EQ(values.size(), ForwardKeys().size());
  EXPECT_EQ(report.forward->secretsState, "private to this user, 1 secret");

  SettingsFile defaults(kForwardHead + "nats_servers=nats://a:4222\n");
  // The host name is given with its domain and no secrets file is named, so this section shows the
  // values the check derives by itself.
  const ConfigReport plain = CheckConfig(*defaults.reader, {"pbx1.example.org", ""});
  ASSERT_TRUE(plain.forward.has_value());
  for (const auto& setting : plain.forward->settings) {
    if (setting.key == "instance") {
      // The default instance is the host name up to its first full stop: "pbx1.example.org" gives
      // "pbx1". A dotted instance such as "a.b" is refused in the table above.
      EXPECT_EQ(setting.value, "pbx1 (the host name)");
    }
    if (setting.key == "state_file") {
      EXPECT_EQ(setting.value, defaults.folder.Path().string() +
                                   "/pbxcollector.cursors (beside "
                                   "the settings file)");
    }
  }
  EXPECT_EQ(plain.forward->secretsPath, defaults.folder.Path().string() + "/pbxcollector.secrets");
  // The start opens the secrets file only when a key names a secret, so its absence is stated here
  // without being a failure.
  EXPECT_EQ(plain.forward->secretsState, "none; not read by the start: no key names a secret");
}

// ---- Dial-out sites and their login sections ----

constexpr const char* kLoginPassword = "Pw-Hidden1";

// Like BrokenFile, but the body goes on after the sites with login sections, and a secrets file
// with chosen permissions may lie beside it.
struct DialCase {
  const char* name;
  std::string body;          // from line 4: the sites, then the login sections
  unsigned mode = 0600;      // the secrets file's permissions; 0: no secrets file
  std::string failure = {};  // a part of the start's error; empty: the start succeeds
  int failureLine = 0;
  std::vector<ExpectedLine> lines = {};
  // The steps shown of each login section; a refused one shows none.
  std::map<std::string, std::vector<std::string>> steps = {};
};

// Five lines: the header and four steps. "\\r" puts a backslash and an r into the file, not a
// carriage return; the report shows the step with the same two characters. It is defined before
// the table because the rows are put together from it.
const std::string kPanasonic =
    "[Login panasonic]\n1=expect:Login:\n2=send:SMDR\\r\n3=expect:Password:\n"
    "4=send:{secret:panasonic}\\r\n";
// What the report must show for the section above: each step as written, the last one with the
// secret's name in braces in place of its value.
const std::vector<std::string> kPanasonicSteps = {"expect:Login:", "send:SMDR\\r",
                                                  "expect:Password:", "send:{secret:panasonic}\\r"};

// The line to blame depends on the fault: a bad step fails on its own line, a section without
// steps on its header, and a missing section on the site that names it. When two sites name the
// same missing section, only the first is refused.
const DialCase kDialCases[] = {
    // Line 4: site 21; line 5: [Login panasonic]; lines 6 to 9: its steps.
    {"ALoginWithASecret",
     "21=10.1.2.3,dial=1752,login=panasonic\n" + kPanasonic,
     0600,
     "",
     0,
     {},
     {{"panasonic", kPanasonicSteps}}},
    {"TwoSitesOneSection",
     "21=10.1.2.3,dial=1752,login=panasonic\n22=10.1.2.4,dial=1752,login=panasonic\n" + kPanasonic,
     0600,
     "",
     0,
     {},
     {{"panasonic", kPanasonicSteps}}},
    {"SecretsFileOthersMayRead",
     "21=10.1.2.3,dial=1752,login=panasonic\n" + kPanasonic,
     0644,
     "Invalid step 4 in [Login panasonic]: Secrets file ",
     9,
     {{9, Kind::kRefused, "may be read or changed by other users: run chmod 600"}},
     {{"panasonic", {}}}},
    {"NoSecretsFile",
     "21=10.1.2.3,dial=1752,login=panasonic\n" + kPanasonic,
     0,
     "names a secret, but there is no secrets file",
     9,
     {{9, Kind::kRefused, "names a secret, but there is no secrets file"}}},
    {"UnknownSecret",
     "21=10.1.2.3,dial=1752,login=hello\n[Login hello]\n1=send:{secret:other}\n",
     0600,
     "Invalid step 1 in [Login hello]: the secrets file has no secret named 'other'",
     6,
     {{6, Kind::kRefused, "no secret named 'other'"}}},
    // A login without a secret needs no secrets file.
    {"BinaryHelloWithoutASecretsFile",
     "21=10.1.2.3,dial=1752,login=hello\n[Login hello]\n1=send:\\x02\\x00\\x00\\x00\n",
     0,
     "",
     0,
     {},
     {{"hello", {"send:\\x02\\x00\\x00\\x00"}}}},
    {"MissingSection",
     "21=10.1.2.3,dial=1752,login=panasonic\n22=10.1.2.4,dial=1752,login=panasonic\n",
     0600,
     "Site 21 names login=panasonic, but there is no section [Login panasonic]",
     4,
     {{4, Kind::kRefused, "there is no section [Login panasonic]"}}},
    {"EmptySection",
     "21=10.1.2.3,dial=1752,login=hello\n[Login hello]\n[Other]\n",
     0600,
     "The section [Login hello] has no steps",
     5,
     {{5, Kind::kRefused, "has no steps"}, {6, Kind::kSkipped, "reads no section of this name"}}},
    {"Gap",
     "21=10.1.2.3,dial=1752,login=hello\n[Login hello]\n1=send:a\n3=send:c\n",
     0600,
     "Invalid key '3' in [Login hello]: there is no step 2",
     7,
     {{7, Kind::kRefused, "there is no step 2"}}},
    {"DuplicateFailsOnTheSecond",
     "21=10.1.2.3,dial=1752,login=hello\n[Login hello]\n1=send:a\n1=send:b\n",
     0600,
     "Invalid key '1' in [Login hello]: step 1 is given twice",
     7,
     {{7, Kind::kRefused, "is given twice"}}},
    {"NotANumber",
     "21=10.1.2.3,dial=1752,login=hello\n[Login hello]\nfirst=send:a\n",
     0600,
     "Invalid key 'first' in [Login hello]",
     6,
     {{6, Kind::kRefused, "the keys are the step numbers"}}},
    {"BadKindAndBadEscape",
     "21=10.1.2.3,dial=1752,login=hello\n22=10.1.2.4,dial=1,login=bye\n[Login hello]\n"
     "1=wait:Login:\n[Login bye]\n1=send:\\q\n",
     0600,
     "Invalid step 1 in [Login hello]: write expect:TEXT or send:TEXT",
     7,
     {{7, Kind::kRefused, "write expect:TEXT or send:TEXT"},
      {9, Kind::kRefused, "a backslash starts none of the escapes"}}},
    {"SecretInAnExpect",
     "21=10.1.2.3,dial=1752,login=panasonic\n[Login panasonic]\n1=expect:{secret:panasonic}\n",
     0600,
     "a secret is only ever sent, never expected",
     6,
     {{6, Kind::kRefused, "never expected"}}},
    // The start reads the sections its sites name, and no other.
    {"UnusedSectionIsSkipped",
     "21=10.1.2.3,dial=1752\n[Login spare]\n1=anything\n",
     0600,
     "",
     0,
     {{5, Kind::kSkipped, "no dial-out site names this login (login=spare after dial=PORT)"}}},
    // login_timeout is read before the sections, and fails the start first.
    {"TimeoutBeforeSections",
     "21=10.1.2.3,dial=1752,login=panasonic\n[TCP Server Service]\nlogin_timeout=0\n",
     0600,
     "Invalid value for login_timeout: 0",
     6,
     {{4, Kind::kRefused, "there is no section [Login panasonic]"},
      {5, Kind::kNote, "a repeated section"}}},
};

class DialFiles : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialFiles, AreCheckedAsTheStartReadsThemWithoutShowingASecret) {
  const DialCase& c = GetParam();
  SettingsFile file(kHead + c.body);
  // CheckConfig gets no environment here, so it has to find the secrets file by its default name
  // beside the settings file.
  const std::string secretsPath = (file.folder.Path() / "pbxcollector.secrets").string();
  // Mode 0 stands for no secrets file at all and not for a file without permissions.
  if (c.mode != 0) {
    testing::WriteFile(secretsPath, std::string("panasonic=") + kLoginPassword + "\n");
    std::filesystem::permissions(secretsPath, static_cast<std::filesystem::perms>(c.mode));
  }
  const ConfigReport report = CheckConfig(*file.reader);
  SCOPED_TRACE(Describe(report));
  if (c.failure.empty()) {
    EXPECT_TRUE(report.StartSucceeds());
  } else {
    EXPECT_NE(report.failure.find(c.failure), std::string::npos);
    EXPECT_EQ(report.failureLine, c.failureLine);
  }
  ExpectLines(report, c.lines);
  ASSERT_TRUE(report.dial.has_value());
  // Rows that list no steps skip this loop. Their refused lines are still compared above.
  for (const auto& [name, steps] : c.steps) {
    const auto login = std::find_if(report.dial->logins.begin(), report.dial->logins.end(),
                                    [&](const auto& each) { return each.name == name; });
    ASSERT_NE(login, report.dial->logins.end()) << name;
    EXPECT_EQ(login->steps, steps);
    // A login shows either its steps or a failure: a row that expects an empty list expects a
    // failure text with it.
    EXPECT_EQ(login->failure.empty(), !steps.empty());
  }
  const std::string text = ConfigReportText(report);
  EXPECT_EQ(text.find(kLoginPassword), std::string::npos) << text;
  // Searches the report's own failure, lines and reasons as well, so a password cannot hide in a
  // field that the printed text leaves out.
  EXPECT_EQ(Describe(report).find(kLoginPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dial, DialFiles, ::testing::ValuesIn(kDialCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckConfig, ShowsTheDialOutSitesTheirLoginStepsAndTheTimeout) {
  SettingsFile file(
      "[TCP Server Service]\nlogin_timeout=15\n[Sites]\n1=10.0.0.1\n"
      "21=10.1.2.3,dial=1752,login=panasonic\n22=10.1.2.4,dial=2300\n" +
      kPanasonic);
  const std::string secretsPath = (file.folder.Path() / "pbxcollector.secrets").string();
  testing::WriteFile(secretsPath, std::string("panasonic=") + kLoginPassword + "\n");
  // Read access for the owner alone is enough: the file counts as private without being writable.
  std::filesystem::permissions(secretsPath, std::filesystem::perms::owner_read);
  const ConfigReport report = CheckConfig(*file.reader);
  ASSERT_TRUE(report.StartSucceeds()) << report.failure;
  ASSERT_EQ(report.sites.size(), 3u);
  EXPECT_EQ(report.sites[0].dial, std::nullopt);
  EXPECT_EQ(report.sites[1].dial, 1752);
  EXPECT_EQ(report.sites[1].login, "panasonic");
  EXPECT_EQ(report.sites[2].dial, 2300);
  EXPECT_EQ(report.sites[2].login, std::nullopt);
  ASSERT_TRUE(report.dial.has_value());
  ASSERT_EQ(report.dial->logins.size(), 1u);
  EXPECT_EQ(report.dial->logins[0].line, 7);
  // Sites are named by their keys as text, and only those that use the login: site 22 dials out
  // but is not listed.
  EXPECT_EQ(report.dial->logins[0].sites, std::vector<std::string>{"21"});
  EXPECT_EQ(report.dial->secretsPath, secretsPath);
  EXPECT_EQ(report.dial->secretsState, "private to this user, 1 secret");

  const std::string text = ConfigReportText(report);
  for (const std::string& part : std::vector<std::string>{
           "\"10.0.0.1\"  TCP       4",
           "\"10.1.2.3\"  TCP dial  5     chunk            dial=1752,login=panasonic\n",
           "site 21 is dialled: the service connects to 10.1.2.3 port 1752, then logs in with "
           "[Login panasonic]\n",
           "site 22 is dialled: the service connects to 10.1.2.4 port 2300, and all it receives "
           "is data\n",
           "[Login panasonic]  line 7, for site 21\n  1   expect:Login:\n  2   send:SMDR\\r\n"
           "  3   expect:Password:\n  4   send:{secret:panasonic}\\r\n",
           "The login steps' secrets file: " + secretsPath + ": private to this user, 1 secret\n",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(text.find(kLoginPassword), std::string::npos) << text;
  const std::string timeout = LineOf(text, "  login_timeout ");
  // The blanks on both sides make sure that the whole value is 15 and not the end of a longer
  // number.
  EXPECT_NE(timeout.find(" 15 s for each expect step "), std::string::npos) << timeout;
  // The source closes the line, so a suffix test is enough and the width of the columns does not
  // matter.
  EXPECT_TRUE(timeout.ends_with(" line 2: \"15\"")) << timeout;
}

TEST(CheckConfig, WithoutDialOutSitesNoLoginIsShown) {
  const ConfigReport report = Check(kHead + "1=10.0.0.1\n2=10.0.0.2,udp\n");
  EXPECT_FALSE(report.dial.has_value());
  const std::string text = ConfigReportText(report);
  EXPECT_EQ(text.find("[Login"), std::string::npos) << text;
  EXPECT_EQ(text.find("dialled"), std::string::npos) << text;
  // The timeout is listed even when no site dials out, as it is one of the service's settings;
  // only the login sections and the "dialled" sentences disappear.
  const std::string timeout = LineOf(text, "  login_timeout ");
  EXPECT_NE(timeout.find(" 10 s for each expect step "), std::string::npos) << timeout;
  EXPECT_TRUE(timeout.ends_with(" default")) << timeout;
}

// Site lines whose keys read as one number: one line of the check for each
// such number, after the sites' table.
struct SharedCase {
  const char* name;
  std::string sites;
  std::vector<std::string> lines;  // the check's lines that say "share"
};

// Keys count as shared by the number they read as: "5", "5.0" and "05" are all 5. They are named
// in file order, the TCP one among the UDP ones, and the groups follow the order of their first
// entries. The framing remark appears only in the row where the entries differ in framing, and
// there the first entry decides.
const SharedCase kSharedCases[] = {
    {"NoNumberShared", "12=10.0.0.2,udp\n13=10.0.0.3\n", {}},
    {"TwoKeysOfOneNumber",
     "12=10.0.0.2,udp\n12.0=10.0.0.3,udp\n13=10.0.0.4,udp\n",
     {"  sites 12 and 12.0 share one file stream: 12_*.dat, each with its own row in the status "
      "file"}},
    {"ThreeEntriesATcpOneAmongThemAndASecondGroup",
     "5=10.0.0.2,udp\n7=10.0.0.3,udp\n5.0=10.0.0.4,udp\n05=10.0.0.5\n7=10.0.0.6,udp\n",
     {"  sites 5, 5.0 and 05 share one file stream: 5_*.dat, each with its own row in the "
      "status file",
      "  sites 7 and 7 share one file stream: 7_*.dat, each with its own row in the status "
      "file"}},
    {"TheFirstEntrysFramingFramesTheStream",
     "12=10.0.0.2,udp,framing=line\n12.0=10.0.0.3,udp,lowercase=0\n",
     {"  sites 12 and 12.0 share one file stream: 12_*.dat, each with its own row in the status "
      "file; it is framed as site 12 says (line), whatever the others say"}},
    // The service refuses every chunk of a negative site: there is no stream.
    {"NegativeNumber", "-3=10.0.0.2,udp\n-3.0=10.0.0.3,udp\n", {}},
};

// Prints the row's name in failure messages, as for BrokenFile.
void PrintTo(const SharedCase& c, std::ostream* os) {
  *os << c.name;
}

class SharedNumbers : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedNumbers, AreToldOnceEachWithTheFileStreamTheyShare) {
  const ConfigReport report = Check(kHead + GetParam().sites);
  ASSERT_TRUE(report.StartSucceeds()) << report.failure;
  const std::string text = ConfigReportText(report);
  std::vector<std::string> lines;
  // Walks the text from one line break to the next. The condition sets end before the body uses
  // it, and text after the last break would not be looked at.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    if (line.find(" share ") != std::string::npos)
      lines.push_back(line);
  }
  // Compares the complete list, so a group told twice, or told where no number is shared, fails
  // too.
  EXPECT_EQ(lines, GetParam().lines) << text;
  // With no shared number the right side is npos, and the test just asks that the [Sites] table is
  // there; otherwise the table must come before the first such line.
  EXPECT_LT(text.find("[Sites]"), lines.empty() ? std::string::npos : text.find(lines[0]));
}

INSTANTIATE_TEST_SUITE_P(Sites, SharedNumbers, ::testing::ValuesIn(kSharedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckConfig, WithoutForwardNothingOfItIsShown) {
  const ConfigReport report = Check(kHead + "1=10.0.0.1\n");
  EXPECT_FALSE(report.forward.has_value());
  // Searches for the bare word, so neither a heading nor a remark about forwarding may appear for
  // a file without that section.
  EXPECT_EQ(ConfigReportText(report).find("Forward"), std::string::npos);
}

}  // namespace
}  // namespace pbx
