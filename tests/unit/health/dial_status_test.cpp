// Dial-out sites in the status file, in its reader and in --status; and sites
// that are not dialled, which show what they showed before dial-out sites were
// watched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "health/health_watch.hpp"
#include "health/status_file.hpp"
#include "health/status_report.hpp"
#include "health_test_support.hpp"
#include "promtool.hpp"
#include "support/temp_folder.hpp"

namespace pbx {
namespace {

// Captured from the build before the health watch knew dial-out sites (commit
// 235f536), for ScriptedSitesFixture::Script() with no options for site 21:
// the status file at kScriptEnd and --status one second later. The status
// file since has no label that changes with each connection or file: the
// connections opened and ended in families apart, the site's address and
// transport in site_info, the open file and the connection's peer in detail
// lines; --status shows what it showed.
const std::filesystem::path kGolden = PBX_HEALTH_GOLDEN_DIR;

// A `login` of std::nullopt gives a site dialled without a login. The status file then yields an
// empty login to its reader, and --status shows "-" in the LOGIN column.
SiteOptions Dial(std::uint16_t port, std::optional<std::string> login = std::nullopt) {
  SiteOptions options;
  options.dial = port;
  options.login = std::move(login);
  return options;
}

// `text` without the lines of the families whose name begins with `prefix`
// (their HELP, TYPE and sample lines).
std::string Without(const std::string& text, const std::string& prefix) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // The line keeps its line feed, so what is left can be compared byte for byte with a golden
    // file. A last line without one is taken whole, as a count of npos runs to the end of the
    // text.
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start + 1);
    start = end == std::string::npos ? text.size() : end + 1;
    // The first test drops samples, and also detail lines when `prefix` itself begins with "# ".
    // The match is on the beginning of the name only, so a prefix without its closing underscore
    // would take longer family names with it.
    if (line.starts_with(prefix) || line.starts_with("# HELP " + prefix) ||
        line.starts_with("# TYPE " + prefix))
      continue;
    kept += line;
  }
  return kept;
}

// The sample lines of `text` whose name begins with `prefix`.
std::vector<std::string> SamplesOf(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Here the line feed is left out, so that the results compare with plain literals. Without a
    // last line feed, npos - start is still larger than what remains, and substr stops at the end
    // of the text.
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix))
      lines.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// HELP and TYPE lines begin with "#", so SamplesOf with this prefix finds samples alone, while
// Without removes the whole families.
constexpr const char* kDialPrefix = "pbxcollector_site_dial_";
// To a Prometheus parser a line that begins with "#" and is neither HELP nor TYPE is a plain
// comment, so these lines carry text for the reader of --status without adding a series.
constexpr const char* kDialDetailPrefix = "# detail site_dial_";

// The file is written at the end of the script and judged one second later, so each age in
// --status is one second more than at the time of writing.
class ScriptedStatusTest : public testing::ScriptedSitesFixture {
 protected:
  std::string File() { return StatusText(watch, kStart + kScriptEnd, 15, true, "1.2.1"); }
  StatusVerdict Judge(const std::string& text) {
    return JudgeStatus(ParseStatus(text), true, "/opt/pbx/pbxcollector.prom",
                       kStart + kScriptEnd + 1);
  }
};

// The whole texts are compared, not single lines: a changed order, spacing or number format fails
// too. The verdict is made from the text just written, so the reader is tested along with the
// writer.
TEST_F(ScriptedStatusTest, SitesThatAreNotDialledShowWhatTheyShowedBefore) {
  Script();
  const std::string file = File();
  EXPECT_EQ(file, testing::ReadFile(kGolden / "ordinary_sites.prom"));
  const StatusVerdict verdict = Judge(file);
  EXPECT_EQ(verdict.text, testing::ReadFile(kGolden / "ordinary_sites_status.txt"));
  EXPECT_EQ(verdict.exitStatus, 1);  // site 13 is silent
}

TEST_F(ScriptedStatusTest, ADialOutSiteAddsItsFamiliesAndChangesNoOtherLine) {
  Script(Dial(1752, "panasonic"));
  const std::string file = File();
  // Two passes are needed because the samples and the detail lines begin differently, and neither
  // prefix covers the other. What remains must be the golden file of the same script without a
  // dialled site.
  EXPECT_EQ(Without(Without(file, kDialPrefix), kDialDetailPrefix),
            testing::ReadFile(kGolden / "ordinary_sites.prom"));

  // The brace stays open so that each expected line can add its own labels, or just close it.
  const std::string site = "{site=\"21\",address=\"10.1.2.6\",transport=\"tcp\"";
  // The order counts, as whole vectors are compared. The state family has one sample for each
  // state, with 1 for the present one and 0 for the others, so the four values add up to 1.
  const std::vector<std::string> expected{
      "pbxcollector_site_dial_info" + site + ",port=\"1752\",login=\"panasonic\"} 1",
      "pbxcollector_site_dial_state" + site + ",state=\"idle\"} 0",
      "pbxcollector_site_dial_state" + site + ",state=\"connecting\"} 0",
      "pbxcollector_site_dial_state" + site + ",state=\"connected\"} 0",
      "pbxcollector_site_dial_state" + site + ",state=\"waiting\"} 1",
      "pbxcollector_site_dial_attempts_total" + site + "} 4",
      "pbxcollector_site_dial_failures_total" + site + "} 3",
      "pbxcollector_site_dial_down_since_timestamp_seconds" + site + "} 1797921660.000",
      "pbxcollector_site_dial_retry_timestamp_seconds" + site + "} 1797921666.000",
      "pbxcollector_site_dial_last_failure_timestamp_seconds" + site + "} 1797921662.000",
  };
  EXPECT_EQ(SamplesOf(file, kDialPrefix), expected);
  // The reason, free text, is no label: a detail line, after every family.
  EXPECT_EQ(SamplesOf(file, kDialDetailPrefix),
            std::vector<std::string>{"# detail site_dial_last_failure" + site +
                                     ",reason=\"connect: Connection timed out\"}"});
  // The first detail line must come after the last TYPE line, which holds only if no family starts
  // behind the details.
  EXPECT_GT(file.find(kDialDetailPrefix), file.rfind("# TYPE "));
  // The type of the list is deduced from the first element, so only that one has to be spelled out
  // as a std::pair; the bare braces after it convert.
  for (const auto& [name, type] : {std::pair{"info", "gauge"},
                                   {"state", "gauge"},
                                   {"attempts_total", "counter"},
                                   {"failures_total", "counter"},
                                   {"down_since_timestamp_seconds", "gauge"},
                                   {"retry_timestamp_seconds", "gauge"},
                                   {"last_failure_timestamp_seconds", "gauge"}}) {
    // The space after the name in the HELP search keeps a longer family name from matching. The
    // TYPE search runs on into the next line: the first sample must follow its TYPE line directly,
    // so a family that is declared but has no sample fails.
    const std::string family = std::string(kDialPrefix) + name;
    EXPECT_NE(file.find("\n# HELP " + family + " "), std::string::npos) << family;
    EXPECT_NE(file.find("\n# TYPE " + family + " " + type + "\n" + family + "{"), std::string::npos)
        << family;
  }

  EXPECT_TRUE(testing::PromtoolAccepts(file));
}

TEST_F(ScriptedStatusTest, StatusShowsTheDialOutSiteInBothTables) {
  Script(Dial(1752, "panasonic"));
  const StatusVerdict verdict = Judge(File());
  EXPECT_EQ(verdict.exitStatus, 1);  // site 13 is silent; 21 is down 5 s only
  // The verdict falls 65 s after the start. The link went down at 60 s, hence "down 5 s"; the last
  // attempt failed at 62 s, hence "3 s ago"; the next is due at 66 s, hence "retry in 1 s". Five
  // seconds are within the grace, so the closing paragraph speaks of the silent site alone.
  EXPECT_EQ(verdict.text,
            "pbxcollector 1.2.1, started 2026-12-22 06:40:00 UTC; status written 2026-12-22 "
            "06:41:04 UTC (every 15 s).\n"
            "\n"
            "SITE  ADDRESS   TRANSPORT  STATE                              LAST DATA  BYTES  "
            "OPEN FILE\n"
            "13    10.1.2.4  udp        SILENT                             never      0      -\n"
            "12    10.1.2.3  tcp        connected 35 s from 10.1.2.3:4002  1 min ago  123    "
            "12_20261222064002000AB.ip\n"
            "14    10.1.2.5  tcp        not connected                      59 s ago   50     -\n"
            "21    10.1.2.6  tcp        down 5 s                           55 s ago   400    -\n"
            "\n"
            "SITE  DIAL PORT  LOGIN      LINK          DOWN FOR  ATTEMPTS  FAILED  LAST FAILURE\n"
            "21    1752       panasonic  retry in 1 s  5 s       4         3       connect: "
            "Connection timed out, 3 s ago\n"
            "\n"
            "1 site is silent: no data for longer than its silence interval.\n");
}

// Sites 12 (TCP), 21 (dialled, with a login) and 22 (dialled, without).
class DialStatusTest : public testing::WatchFixture {
 protected:
  // The same second as 2026-12-22 06:40:00 UTC, which the expected headings print.
  static constexpr double kStart = 1797921600;

  DialStatusTest() {
    testing::AddSite(table, 12, "10.1.2.3", false);
    testing::AddSite(table, 21, "10.1.2.6", false, Dial(1752, "panasonic"));
    testing::AddSite(table, 22, "10.1.2.7", false, Dial(2300));
    // The clock must be set before Start(): the start time is taken from it, and a link that has
    // never been up counts as down from that moment.
    clock.unix = kStart;
    watch.Start();
  }
  // Sets the time as an offset from the start, not from the last call, and runs no tick. Events
  // reported to the watch afterwards are stamped with it, so a test calls this before each event.
  void At(double seconds) { clock.unix = kStart + seconds; }
  // Site 21 and 22 up from `seconds` after the start.
  void BothUp(double seconds) {
    // Each connection is preceded by its attempt, as in a real dial, so both sites show one
    // attempt and no failure afterwards.
    At(seconds);
    for (const std::int32_t site : {21, 22}) {
      watch.DialAttempt(site);
      watch.Connected(site, site == 21 ? "10.1.2.6:1752" : "10.1.2.7:2300");
    }
  }
  // The status is written and judged at the same instant. `now` is passed along by hand and leaves
  // the watch's clock alone, so one test can judge several moments without any event in between.
  StatusVerdict Judge(double now) {
    return JudgeStatus(ParseStatus(StatusText(watch, now, 15, true, "1.2.1")), true,
                       "/opt/pbx/pbxcollector.prom", now);
  }
  StatusVerdict JudgeAt(double seconds) { return Judge(kStart + seconds); }
};

// The columns of the row of `site` in the `table`th table (0: the sites, 1:
// the dial-out sites) of --status; empty when there is none.
std::vector<std::string> Row(const std::string& text, int table, const std::string& site) {
  // The paragraphs: the heading, the tables, the closing sentences.
  std::vector<std::string> paragraphs;
  // The paragraphs are split at blank lines. The heading is paragraph 0, so table 0 is paragraph 1
  // and table 1 is paragraph 2.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\n\n", start);
    paragraphs.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? text.size() : end + 2;
  }
  // Too few paragraphs means no such table. With the dial-out table absent, index 1 would reach
  // the closing sentences instead; these have no gaps of two spaces, so a whole sentence becomes
  // the first column and matches no site.
  if (paragraphs.size() < static_cast<std::size_t>(table) + 2)
    return {};
  const std::string& rows = paragraphs[table + 1];
  // Columns are at least two spaces apart, while a single space belongs to the cell: "down 5 s"
  // stays one column. This relies on empty cells being printed as "-"; a blank one would shift the
  // columns after it.
  static const std::regex kGap("  +");
  start = 0;
  while (start < rows.size()) {
    const std::size_t end = rows.find('\n', start);
    const std::string line = rows.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? rows.size() : end + 1;
    // The -1 asks for the text between the gaps rather than the gaps themselves.
    std::vector<std::string> columns(std::sregex_token_iterator(line.begin(), line.end(), kGap, -1),
                                     std::sregex_token_iterator());
    if (!columns.empty() && columns[0] == site)
      return columns;
  }
  return {};
}

// One column of that row; "(none)" when there is no such row or column.
std::string Cell(const std::string& text, int table, const std::string& site, std::size_t column) {
  const std::vector<std::string> row = Row(text, table, site);
  // A missing cell becomes a text that no expectation holds, so a failing test prints a readable
  // difference instead of reading past the end of the row.
  return column < row.size() ? row[column] : "(none)";
}

// Ages are cut down to whole minutes: up since 10 s and judged at 200 s makes 190 s, shown as 3
// min, and the data of 20 s is 180 s old, also 3 min. Site 12 is not connected, but as it is not
// dialled it does not spoil the exit status.
TEST_F(DialStatusTest, AllLinksUpExitZeroWithTheDialOutSitesTable) {
  BothUp(10);
  At(20);
  watch.ChunkReceived(21, 77);
  const StatusVerdict verdict = JudgeAt(200);
  EXPECT_EQ(verdict.exitStatus, 0) << verdict.text;
  EXPECT_EQ(verdict.text,
            "pbxcollector 1.2.1, started 2026-12-22 06:40:00 UTC; status written 2026-12-22 "
            "06:43:20 UTC (every 15 s).\n"
            "\n"
            "SITE  ADDRESS   TRANSPORT  STATE                               LAST DATA  BYTES  "
            "OPEN FILE\n"
            "12    10.1.2.3  tcp        not connected                       never      0      -\n"
            "21    10.1.2.6  tcp        connected 3 min from 10.1.2.6:1752  3 min ago  77     -\n"
            "22    10.1.2.7  tcp        connected 3 min from 10.1.2.7:2300  never      0      -\n"
            "\n"
            "SITE  DIAL PORT  LOGIN      LINK  DOWN FOR  ATTEMPTS  FAILED  LAST FAILURE\n"
            "21    1752       panasonic  up    -         1         0       -\n"
            "22    2300       -          up    -         1         0       -\n"
            "\n"
            "The service is running; no site is silent and no dial-out link has been down for "
            "longer than 2 min.\n");

  // No failure yet: no detail line of a last failure.
  EXPECT_TRUE(testing::PromtoolAccepts(StatusText(watch, kStart + 200, 15, true, "1.2.1")));
}

// Neither link has ever been up, so both count as down from the start, not from the failed attempt
// at 100 s. At 120 s they are at the grace of 2 min but not over it; one second later both are.
TEST_F(DialStatusTest, LinksDownForLongerThanTheGraceComeFirstAndExitOne) {
  At(100);
  watch.DialAttempt(22);
  watch.DialFailed(22, "connect: No route to host", 30);
  const StatusVerdict early = JudgeAt(120);
  EXPECT_EQ(early.exitStatus, 0) << early.text;
  // Seven columns also for a site that is not dialled: the dial-out figures have a table of their
  // own.
  EXPECT_EQ(Row(early.text, 0, "12").size(), 7u) << early.text;

  const StatusVerdict verdict = JudgeAt(121);
  EXPECT_EQ(verdict.exitStatus, 1) << verdict.text;
  EXPECT_EQ(Cell(verdict.text, 0, "21", 3), "DOWN 2 min") << verdict.text;
  EXPECT_EQ(Cell(verdict.text, 0, "22", 3), "DOWN 2 min") << verdict.text;
  // The search includes the end of the heading row, so site 21 must be the very first row; the
  // next check puts 22 ahead of 12, although 12 was added first.
  EXPECT_NE(verdict.text.find("OPEN FILE\n21 "), std::string::npos) << verdict.text;
  EXPECT_LT(verdict.text.find("\n22 "), verdict.text.find("\n12 ")) << verdict.text;
  // The text after the last blank line is the closing paragraph, compared whole so that no further
  // sentence slips in.
  EXPECT_EQ(verdict.text.substr(verdict.text.rfind("\n\n") + 2),
            "2 dial-out sites are down: their links have been down for longer than 2 min.\n");
}

// The snapshot is filled by hand, without a watch or a file, which puts a silent site and a link
// that is down side by side at chosen times.
TEST(DialStatusVerdict, SaysBothWhenASiteIsSilentAndALinkIsDown) {
  StatusSnapshot snapshot;
  snapshot.version = "1.2.1";
  snapshot.running = true;
  snapshot.startTime = 1000;
  snapshot.statusTime = 2000;
  snapshot.interval = 15;
  // Sets only the three identifying fields. The rest keep their defaults, so each site below
  // differs by just what is assigned to it.
  const auto site = [](std::string key, std::string address, std::string transport) {
    StatusSite site;
    site.site = std::move(key);
    site.address = std::move(address);
    site.transport = std::move(transport);
    return site;
  };
  StatusSite silent = site("12", "10.1.2.3", "udp");
  silent.silent = true;
  StatusSite down = site("21", "10.1.2.6", "tcp");
  // Down since 1500 and judged at 2001 makes 501 s, well over the grace of 120 s.
  down.dial = StatusDial{"1752", "", "waiting", 9, 9, 1500, 0, 1990, "connect: Connection refused"};
  StatusSite up = site("22", "10.1.2.7", "tcp");
  up.connected = true;
  up.connectedSince = 1900;
  up.dial = StatusDial{"2300", "", "connected", 1, 0, 0, 0, 0, ""};
  // The healthy site is put first on purpose of the check below: the two failing ones have to be
  // moved ahead of it, and must keep their own order, 21 before 12.
  snapshot.sites = {up, down, silent};
  const StatusVerdict verdict = JudgeStatus(snapshot, true, "/opt/pbx/pbxcollector.prom", 2001);
  EXPECT_EQ(verdict.exitStatus, 1);
  EXPECT_EQ(verdict.text.substr(verdict.text.rfind("\n\n") + 2),
            "1 site is silent: no data for longer than its silence interval.\n"
            "1 dial-out site is down: its link has been down for longer than 2 min.\n");
  // Those two first, in the file's order; the site whose link is up last.
  EXPECT_NE(verdict.text.find("OPEN FILE\n21 "), std::string::npos) << verdict.text;
  EXPECT_NE(verdict.text.find("\n12 "), std::string::npos);
  EXPECT_LT(verdict.text.find("\n12 "), verdict.text.find("\n22 "));
}

// Site 21 goes through a loss and a failed attempt while 22 stays up, so the comparison covers a
// waiting link with a failure and a connected one without.
TEST_F(DialStatusTest, TheReaderTakesBackEveryFigureOfTheDialOutSites) {
  BothUp(2);
  At(50);
  watch.ConnectionLost(21, ConnectionEnd::kReset);
  At(51);
  // The reason passed next must stay split into two literals: a hex escape takes in all hex digits
  // that follow, so "\x01" joined to the "f" would be read as one escape, \x01f.
  watch.DialAttempt(21);
  // A reason as the system may give it: quotes, what looks like a label, a
  // backslash, a line feed, a tab, a control character, a broken UTF-8
  // sequence and a whole one.
  watch.DialFailed(21,
                   "a \"b\" x=\"y\"} 1 \\c\nd\te\x01"
                   "f\xFF g \xC3\xA9",
                   4.5);
  const std::string text = StatusText(watch, kStart + 53, 15, true, "1.2.1");
  // Quotes and backslashes are escaped; the line feed, the tab and the control character each
  // become a space, the broken byte becomes "?", and the whole UTF-8 sequence is kept. A raw line
  // feed would end the line in the middle of the label. The closing brace and line feed in the
  // search prove that nothing follows the reason.
  EXPECT_NE(text.find(",reason=\"a \\\"b\\\" x=\\\"y\\\"} 1 \\\\c d e f? g \xC3\xA9\"}\n"),
            std::string::npos)
      << text;

  const auto snapshot = ParseStatus(text);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->sites.size(), 3u);
  EXPECT_EQ(snapshot->sites[0].site, "12");
  EXPECT_FALSE(snapshot->sites[0].dial);
  // Starts at 1 because site 12 has no dial-out figures. The same index serves both lists, as the
  // file keeps the watch's order; the key is asserted first so that a mismatch stops the test
  // before figures of different sites are compared.
  for (std::size_t i = 1; i < 3; ++i) {
    const StatusSite& read = snapshot->sites[i];
    const SiteCounters& kept = watch.Sites()[i];
    ASSERT_EQ(read.site, kept.key);
    ASSERT_TRUE(read.dial) << read.site;
    EXPECT_EQ(read.dial->port, std::to_string(kept.dial->port));
    EXPECT_EQ(read.dial->login, kept.dial->login);
    EXPECT_EQ(read.dial->state, DialStateName(kept.dial->state));
    EXPECT_EQ(read.dial->attempts, kept.dial->attempts);
    EXPECT_EQ(read.dial->failures, kept.dial->failures);
    // The times are compared exactly although the file prints them with three decimals. That works
    // because the times used here are whole or half seconds, which survive the trip through text
    // unchanged.
    EXPECT_EQ(read.dial->downSince, kept.dial->downSince);
    EXPECT_EQ(read.dial->retryAt, kept.dial->retryAt);
    EXPECT_EQ(read.dial->lastFailureTime, kept.dial->lastFailureTime);
    EXPECT_EQ(read.connected, kept.connected);
  }
  const StatusDial& dial = *snapshot->sites[1].dial;
  EXPECT_EQ(dial.login, "panasonic");
  EXPECT_EQ(dial.state, "waiting");
  // One attempt from BothUp and one at 51 s. That second one failed with a retry in 4.5 s, so the
  // next is due at 55.5 s.
  EXPECT_EQ(dial.attempts, 2u);
  EXPECT_EQ(dial.retryAt, kStart + 55.5);
  // The reader undoes the escapes but cannot bring back the characters that were replaced when
  // writing, so this is the cleaned text and not the one given to DialFailed.
  EXPECT_EQ(dial.lastFailure, "a \"b\" x=\"y\"} 1 \\c d e f? g \xC3\xA9");
  EXPECT_EQ(snapshot->sites[2].dial->login, "");
  EXPECT_EQ(snapshot->sites[2].dial->state, "connected");
  // Zero stands for a link that is not down.
  EXPECT_EQ(snapshot->sites[2].dial->downSince, 0);

  EXPECT_TRUE(testing::PromtoolAccepts(text));
}

TEST(DialStatusReader, ADialOutSiteWithoutItsInfoLineIsStillADialOutSite) {
  // Any dial-out sample is enough to create the site, with its address from the labels. The state
  // comes from the sample with value 1; the later "waiting" sample with value 0 must not overwrite
  // it. The port is known only from the info line, so it stays empty.
  const auto snapshot = ParseStatus(
      "pbxcollector_status_time_seconds 100\n"
      "pbxcollector_status_interval_seconds 15\n"
      "pbxcollector_site_dial_state{site=\"21\",address=\"10.1.2.6\",transport=\"tcp\","
      "state=\"connecting\"} 1\n"
      "pbxcollector_site_dial_state{site=\"21\",address=\"10.1.2.6\",transport=\"tcp\","
      "state=\"waiting\"} 0\n"
      "pbxcollector_site_dial_attempts_total{site=\"21\",address=\"10.1.2.6\",transport=\"tcp\"} "
      "7\n");
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->sites.size(), 1u);
  EXPECT_EQ(snapshot->sites[0].address, "10.1.2.6");
  ASSERT_TRUE(snapshot->sites[0].dial);
  EXPECT_EQ(snapshot->sites[0].dial->state, "connecting");
  EXPECT_EQ(snapshot->sites[0].dial->attempts, 7u);
  EXPECT_EQ(snapshot->sites[0].dial->port, "");
}

// What --status says of site 22 after `steps` on it, at `now` seconds after
// the start, while site 21's link has been up since 0.5 s.
class DialLinkStatusTest;
// The fixture is declared ahead because the two need each other: a case holds a function that
// takes the fixture, and the fixture is parameterized by the case.
struct LinkCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything; all they need
  // comes through the fixture.
  void (*steps)(DialLinkStatusTest&);
  double now;
  std::string state;     // in the sites' table
  std::string link;      // in the dial-out sites' table
  std::string downFor;   // likewise
  std::string attempts;  // likewise
  // The reason and the age of the last failed attempt, or "-" if none has failed. A lost
  // connection is no failed attempt and leaves this as it was.
  std::string lastFailure;
  int exitStatus;
};

// GoogleTest finds this overload through the namespace of LinkCase and prints the name of a
// failing case; without it the report would show the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* out) {
  *out << c.name;
}

// The helpers are public because the lambdas of the table call them from outside the class, where
// the inherited watch and clock are out of reach.
class DialLinkStatusTest : public DialStatusTest, public ::testing::WithParamInterface<LinkCase> {
 public:
  // The clock is moved before the hook runs, since the watch stamps the event with the time it
  // then reads. Calls in a case therefore go in order of time.
  void On22(double seconds, const std::function<void(HealthWatch&)>& hook) {
    At(seconds);
    hook(watch);
  }
  void Up22(double seconds) {
    On22(seconds, [](HealthWatch& w) {
      w.DialAttempt(22);
      w.Connected(22, "10.1.2.7:2300");
    });
  }
  void Attempt22(double seconds) {
    On22(seconds, [](HealthWatch& w) { w.DialAttempt(22); });
  }
  // `retry` is counted in seconds from the failure, not from the start: failed at 2 with a retry
  // of 8 is due at 10.
  void Failed22(double seconds, std::string_view reason, double retry) {
    On22(seconds, [&](HealthWatch& w) { w.DialFailed(22, reason, retry); });
  }
  void Lost22(double seconds) {
    On22(seconds, [](HealthWatch& w) { w.ConnectionLost(22, ConnectionEnd::kReset); });
  }
};

// Until a link has been up once, its down time runs from the start of the service, and an attempt
// does not reset it: dialled at 1 s and seen at 5 s, it is down 5 s. Past the grace the sites'
// table says "DOWN", whatever the link is doing, while the other table still tells the link's own
// state.
const LinkCase kLinkCases[] = {
    // Never dialled: down since the start.
    {"NotDialledYet", [](DialLinkStatusTest&) {}, 10, "not dialled yet", "not dialled yet", "10 s",
     "0", "-", 0},
    {"NotDialledForLongerThanTheGrace", [](DialLinkStatusTest&) {}, 121, "DOWN 2 min",
     "not dialled yet", "2 min", "0", "-", 1},

    // An attempt that runs.
    {"Dialling", [](DialLinkStatusTest& t) { t.Attempt22(1); }, 5, "dialling", "connecting", "5 s",
     "1", "-", 0},
    {"ALongAttemptIsDownAfterTheGrace", [](DialLinkStatusTest& t) { t.Attempt22(1); }, 130,
     "DOWN 2 min", "connecting", "2 min", "1", "-", 1},

    {"Up", [](DialLinkStatusTest& t) { t.Up22(2); }, 500, "connected 8 min from 10.1.2.7:2300",
     "up", "-", "1", "-", 0},

    // Failed attempts, with the time of the next one.
    {"WaitingForItsRetry",
     [](DialLinkStatusTest& t) {
       t.Attempt22(1);
       // Due at 10 s and seen at 4 s leaves 6 s. The failure is 2 s old, but the down time is 4 s,
       // from the start.
       t.Failed22(2, "connect: Connection refused", 8);
     },
     4, "down 4 s", "retry in 6 s", "4 s", "1", "connect: Connection refused, 2 s ago", 0},
    {"ARetryThatIsDue",
     [](DialLinkStatusTest& t) {
       t.Attempt22(1);
       // Due at 3 s, so at 4 s the time has passed and no count is shown.
       t.Failed22(2, "connect: Connection refused", 1);
     },
     4, "down 4 s", "retry due", "4 s", "1", "connect: Connection refused, 2 s ago", 0},
    {"AFailureWithoutAReason",
     [](DialLinkStatusTest& t) {
       t.Attempt22(1);
       // With an empty reason the column holds the age alone, without a leading comma.
       t.Failed22(2, "", 1);
     },
     4, "down 4 s", "retry due", "4 s", "1", "2 s ago", 0},

    // A link that was up and went down.
    {"LostAndWaitingToRedial",
     [](DialLinkStatusTest& t) {
       t.Up22(2);
       // After a link has been up, its down time runs from the loss: 3 s at 103 s. No retry time
       // is known until an attempt fails, hence "waiting to redial".
       t.Lost22(100);
     },
     103, "down 3 s", "waiting to redial", "3 s", "1", "-", 0},
    {"DownForExactlyTheGraceIsNotFailingYet",
     [](DialLinkStatusTest& t) {
       t.Up22(2);
       // 220 - 100 is exactly 120 s, the grace itself, so the state stays in small letters and the
       // exit status 0.
       t.Lost22(100);
     },
     220, "down 2 min", "waiting to redial", "2 min", "1", "-", 0},
    {"DownForLongerThanTheGrace",
     [](DialLinkStatusTest& t) {
       t.Up22(2);
       t.Lost22(100);
       // Attempts fail at 101, 141 and 181 s. With the first, successful one that makes 4. The
       // last retry is due at 181 + 60 = 241 s, 20 s after 221, and the last failure is 40 s old.
       // The failures do not restart the down time, which is 121 s since the loss.
       for (int attempt = 0; attempt < 3; ++attempt) {
         t.Attempt22(101 + 40 * attempt);
         t.Failed22(101 + 40 * attempt, "connect: Connection timed out", 60);
       }
     },
     221, "DOWN 2 min", "retry in 20 s", "2 min", "4", "connect: Connection timed out, 40 s ago",
     1},
};

TEST_P(DialLinkStatusTest, ShowsTheLink) {
  // Site 21 comes up before the steps run, at a time earlier than any of theirs. Were it left
  // undialled, it would count as down from the start, and each case judged after 120 s would exit
  // with 1 whatever site 22 does.
  At(0.5);
  watch.DialAttempt(21);
  watch.Connected(21, "10.1.2.6:1752");
  const LinkCase& c = GetParam();
  c.steps(*this);
  const StatusVerdict verdict = JudgeAt(c.now);
  const std::vector<std::string> site = Row(verdict.text, 0, "22");
  // The size is asserted before the columns are indexed; a missing row gives an empty vector, and
  // the test stops here with the whole text printed.
  ASSERT_EQ(site.size(), 7u) << verdict.text;
  EXPECT_EQ(site[3], c.state) << verdict.text;
  const std::vector<std::string> dial = Row(verdict.text, 1, "22");
  ASSERT_EQ(dial.size(), 8u) << verdict.text;
  EXPECT_EQ(dial[1], "2300");
  EXPECT_EQ(dial[2], "-");
  EXPECT_EQ(dial[3], c.link) << verdict.text;
  EXPECT_EQ(dial[4], c.downFor) << verdict.text;
  EXPECT_EQ(dial[5], c.attempts) << verdict.text;
  EXPECT_EQ(dial[7], c.lastFailure) << verdict.text;
  EXPECT_EQ(verdict.exitStatus, c.exitStatus) << verdict.text;
  // Site 21 is up all along.
  EXPECT_EQ(Cell(verdict.text, 1, "21", 3), "up") << verdict.text;
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(States, DialLinkStatusTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pbx
