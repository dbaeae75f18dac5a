/*
 * Checks how event and error calls on a Reporting object turn into log entries and on-screen
 * texts. Each test builds Reporting over a recording log and a recording user interface, plus a
 * command line, makes its calls, then compares what the two recorders collected. Entries are
 * compared in call order as type, numeric id and message. The command line matters only to the
 * last, parameterised test, where it decides whether error texts are also shown.
 */
#include "core/reporting.hpp"

#include <gtest/gtest.h>

#include "core/run_time_error.hpp"
#include "support/recording_event_log.hpp"

namespace pbx {
namespace {

using testing::LoggedEntry;

// GoogleTest builds a new fixture for each test, so both recorders start empty and entry indexes
// count from that test's first call.
struct ReportingFixture : ::testing::Test {
  testing::RecordingEventLog log;
  testing::RecordingUserInterface ui;
};

TEST_F(ReportingFixture, LogEventJoinsLinesWithCrLfAndNothingAfterTheLast) {
  Reporting reporting(log, ui, "");
  reporting.LogEvent(4, EventKind::kClassicInformation, {"one"});
  reporting.LogEvent(2, EventKind::kClassicWarning, {"one", "two"});
  // Empty lines still count: three of them give two separators, so the message is CR LF twice.
  reporting.LogEvent(2, EventKind::kClassicWarning, {"", "", ""});
  reporting.LogEvent(0, EventKind::kClassicInformation, {"Service attempted\r\nINI File: x"});
  // An ASSERT ends the test here on a wrong count, before the indexing below could run past the
  // end.
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_EQ(log.entries[0], (LoggedEntry{4, 110, "one"}));
  EXPECT_EQ(log.entries[1], (LoggedEntry{2, 108, "one\r\ntwo"}));
  EXPECT_EQ(log.entries[2], (LoggedEntry{2, 108, "\r\n\r\n"}));
  EXPECT_EQ(log.entries[3].message, "Service attempted\r\nINI File: x");
}

TEST_F(ReportingFixture, AnEntryCarriesItsKindsIdAndTheSiteItConcerns) {
  Reporting reporting(log, ui, "");
  reporting.LogEvent(2, EventKind::kSiteSilent, {"Site 12 is silent"}, 12);
  reporting.LogEvent(4, EventKind::kForwardResumed, {"resumed"});
  reporting.ErrorHandler("Unknown IP: 10.9.9.9: 5 more datagrams", "DataArrival",
                         EventKind::kUnknownSendersSummary);
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[0], (LoggedEntry{2, 120, "Site 12 is silent"}));
  // The expected entry above names no site, so the site is checked separately.
  EXPECT_EQ(log.entries[0].site, 12);
  EXPECT_EQ(log.entries[1], (LoggedEntry{4, 161, "resumed"}));
  EXPECT_EQ(log.entries[1].site, std::nullopt);
  EXPECT_EQ(
      log.entries[2],
      (LoggedEntry{1, 141, "Unknown IP: 10.9.9.9: 5 more datagrams\r\nProcedure: DataArrival"}));
}

TEST_F(ReportingFixture, LogEventRefusesATypeOutside16BitsAndWritesNothing) {
  Reporting reporting(log, ui, "");
  try {
    // 40000 is above 32767, the largest signed 16-bit value, so the call must throw before
    // anything reaches the log.
    reporting.LogEvent(40000, EventKind::kClassicInformation, {"x"});
    FAIL() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.Number(), RunTimeError::kOverflow);
  }
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(ReportingFixture, ErrorHandlerWritesTheTextAndTheProcedureLine) {
  Reporting reporting(log, ui, "");
  reporting.ErrorHandler("Unknown IP: 127.0.0.9", "DataArrival");
  // An empty procedure name drops the "Procedure: " label but keeps the line break, hence
  // "bare\r\n" below.
  reporting.ErrorHandler("bare", "");
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0],
            (LoggedEntry{1, 109, "Unknown IP: 127.0.0.9\r\nProcedure: DataArrival"}));
  EXPECT_EQ(log.entries[1], (LoggedEntry{1, 109, "bare\r\n"}));
}

struct LabelCase {
  const char* commandLine;
  bool shown;
};

class ErrorHandlerLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ErrorHandlerLabel, ShowsTheTextOnlyForTheUntrimmedInteractiveSwitch) {
  testing::RecordingEventLog log;
  testing::RecordingUserInterface ui;
  Reporting reporting(log, ui, GetParam().commandLine);
  reporting.ErrorHandler("first", "Load");
  reporting.ErrorHandler("second", "Load");
  // Both errors are logged whatever the switch says; only the display depends on it.
  EXPECT_EQ(log.entries.size(), 2u);
  if (GetParam().shown) {
    EXPECT_EQ(ui.infoTexts, (std::vector<std::string>{"first", "second"}));
  } else {
    EXPECT_TRUE(ui.infoTexts.empty());
  }
}

// Letter case is ignored, but a single blank before or after the switch stops it from matching.
INSTANTIATE_TEST_SUITE_P(CommandLines, ErrorHandlerLabel,
                         ::testing::Values(LabelCase{"--interactive", true},
                                           LabelCase{"--INTERACTIVE", true},
                                           LabelCase{"--Interactive", true},
                                           LabelCase{" --interactive", false},
                                           LabelCase{"--interactive ", false},
                                           LabelCase{"--debug", false}, LabelCase{"", false}));

}  // namespace
}  // namespace pbx
