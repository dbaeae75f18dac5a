// Serial sites in the status file, in its reader and in --status: the port
// and line settings as fixed labels, the port's state, and nothing of them in
// a file without a serial site.
#include <gtest/gtest.h>

#include <string>

#include "health/health_watch.hpp"
#include "health/status_file.hpp"
#include "health/status_report.hpp"
#include "health_test_support.hpp"
#include "promtool.hpp"

namespace pbx {
namespace {

// Site 12 (TCP) and site 3 on /dev/ttyUSB0 at 1200 7E1 with XON/XOFF.
class SerialStatusTest : public testing::WatchFixture {
 protected:
  // Seconds since 1970; the tests give their moments as offsets from it.
  static constexpr double kStart = 1797921600;

  // Site 12 is added before site 3, and that order, not the site number, decides their places when
  // the text is read back. The watch starts with the clock at kStart.
  SerialStatusTest() {
    testing::AddSite(table, 12, "10.1.2.3", false);
    SiteOptions line;
    line.baud = 1200;
    line.dataBits = 7;
    line.parity = Parity::kEven;
    line.flow = FlowControl::kXonXoff;
    testing::AddSite(table, 3, "serial:/dev/ttyUSB0", false, line);
    clock.unix = kStart;
    watch.Start();
  }
  // The text's own time comes from `seconds`, while the times of events come from `clock`. A test
  // that needs an event at a given moment therefore sets clock.unix before it calls the watch.
  std::string Text(double seconds) {
    return StatusText(watch, kStart + seconds, 15, true, "1.2.1");
  }
  // Writing and judging happen at the same moment, so the file's age is 0 s and staleness can't
  // affect the verdict.
  StatusVerdict JudgeAt(double seconds) {
    return JudgeStatus(ParseStatus(Text(seconds)), true, "/opt/pbx/pbxcollector.prom",
                       kStart + seconds);
  }
};

// Left without its closing brace, so that each test can append the labels that differ between the
// info and the state family.
constexpr std::string_view kSerialLabels =
    "{site=\"3\",address=\"serial:/dev/ttyUSB0\",transport=\"serial\"";

TEST_F(SerialStatusTest, TheStatusFileShowsThePortItsLineAndItsState) {
  const std::string info = "pbxcollector_site_serial_info" + std::string(kSerialLabels) +
                           ",port=\"/dev/ttyUSB0\",baud=\"1200\",data_bits=\"7\",parity=\"even\","
                           "stop_bits=\"1\",flow=\"xonxoff\"} 1\n";
  // Both states end in a space, ready for a value and a newline. Each state has a sample of its
  // own, so a change of state must turn one to 1 and the other to 0.
  const std::string retrying =
      "pbxcollector_site_serial_state" + std::string(kSerialLabels) + ",state=\"retrying\"} ";
  const std::string open =
      "pbxcollector_site_serial_state" + std::string(kSerialLabels) + ",state=\"open\"} ";

  // No connection was reported yet, and a serial port then counts as retrying.
  const std::string before = Text(1);
  EXPECT_NE(before.find(info), std::string::npos) << before;
  EXPECT_NE(before.find(retrying + "1\n"), std::string::npos) << before;
  EXPECT_NE(before.find(open + "0\n"), std::string::npos) << before;
  // The TCP site has no serial sample.
  EXPECT_EQ(before.find("serial_state{site=\"12\""), std::string::npos) << before;
  EXPECT_TRUE(testing::PromtoolAccepts(before));

  clock.unix = kStart + 5;
  watch.Connected(3, "/dev/ttyUSB0");
  const std::string after = Text(10);
  EXPECT_NE(after.find(open + "1\n"), std::string::npos) << after;
  EXPECT_NE(after.find(retrying + "0\n"), std::string::npos) << after;
  EXPECT_NE(after.find(info), std::string::npos) << "the labels stay as they were";

  // The periodic disconnect closes TCP connections, never a serial port.
  watch.Connected(12, "10.1.2.3:4000");
  // Site 12 was connected just before, so its 0 below comes from this call and not from a site
  // that never connected.
  watch.AllDisconnected();
  const std::string disconnected = Text(15);
  EXPECT_NE(disconnected.find(open + "1\n"), std::string::npos) << disconnected;
  EXPECT_NE(disconnected.find("pbxcollector_site_connected{site=\"12\",address=\"10.1.2.3\","
                              "transport=\"tcp\"} 0\n"),
            std::string::npos)
      << disconnected;

  // Unlike the periodic disconnect, a loss reported for the site itself puts its port back to
  // retrying.
  watch.ConnectionLost(3, ConnectionEnd::kReset);
  EXPECT_NE(Text(20).find(retrying + "1\n"), std::string::npos);
}

// Needs a table and a watch of its own, as the fixture's table holds a serial site. The search
// covers the whole text, HELP and TYPE lines included.
TEST_F(SerialStatusTest, WithoutASerialSiteTheFileHasNoSerialFamily) {
  SiteTable plain;
  testing::AddSite(plain, 12, "10.1.2.3", false);
  HealthWatch other{reporting, clock, plain, settings};
  other.Start();
  EXPECT_EQ(StatusText(other, kStart + 1, 15, true, "1.2.1").find("serial"), std::string::npos);
}

TEST_F(SerialStatusTest, TheReaderAndStatusShowTheSerialSite) {
  const auto snapshot = ParseStatus(Text(1));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->sites.size(), 2u);
  // Site 3 is second here because it was added second.
  const StatusSite& site = snapshot->sites[1];
  EXPECT_EQ(site.transport, "serial");
  ASSERT_TRUE(site.serial);
  EXPECT_EQ(site.serial->port, "/dev/ttyUSB0");
  EXPECT_EQ(site.serial->line, "1200 7E1, flow xonxoff");
  EXPECT_EQ(site.serial->state, "retrying");
  EXPECT_FALSE(snapshot->sites[0].serial);

  // A port being retried comes first in the table.
  const StatusVerdict retrying = JudgeAt(1);
  // OPEN FILE ends the header line, so a 3 right after the newline means that site 3 has the first
  // row, ahead of site 12.
  EXPECT_NE(retrying.text.find("OPEN FILE\n3 "), std::string::npos) << retrying.text;
  EXPECT_NE(retrying.text.find("PORT RETRYING"), std::string::npos) << retrying.text;
  EXPECT_NE(retrying.text.find("SITE  PORT          LINE                    PORT STATE\n"
                               "3     /dev/ttyUSB0  1200 7E1, flow xonxoff  retrying\n"),
            std::string::npos)
      << retrying.text;

  clock.unix = kStart + 5;
  watch.Connected(3, "/dev/ttyUSB0");
  // The port opened at 5 s and is judged at 125 s: 120 s, shown as 2 min.
  const StatusVerdict open = JudgeAt(125);
  EXPECT_NE(open.text.find("port open 2 min"), std::string::npos) << open.text;
  EXPECT_NE(open.text.find("1200 7E1, flow xonxoff  open\n"), std::string::npos) << open.text;
  EXPECT_EQ(open.exitStatus, 0) << open.text;
}

}  // namespace
}  // namespace pbx
