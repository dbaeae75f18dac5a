// Serial sites under the built collector, their ports played by pairs of
// pseudo-terminals (socat): records land as a TCP site's do, in chunk and line
// framing, beside a TCP and a UDP site; the port is held alone; line settings
// the start refuses; a port missing at the start, and one unplugged while the
// site streams, each reported once and collected again once back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "collector_fixture.hpp"
#include "pty_pair.hpp"
#include "site_files.hpp"
#include "support/call_records.hpp"
#include "support/line_records.hpp"
#include "support/site_addresses.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSerialSite = 3;
constexpr auto kLandLimit = 60s;

std::string SerialSite(const std::filesystem::path& port, std::string_view options = "") {
  return std::to_string(kSerialSite) + "=serial:" + port.string() + std::string(options) + "\n";
}

// Writes `bytes` to the pair in pieces of 1 to 700 bytes, as an exchange's
// port hands them out, `pause` after each.
void WriteInPieces(const PtyPair& pair, std::string_view bytes, std::uint32_t seed,
                   std::chrono::microseconds pause = {}) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> piece(1, 700);
  while (!bytes.empty()) {
    const std::size_t size = std::min(piece(random), bytes.size());
    pair.Write(bytes.substr(0, size));
    bytes.remove_prefix(size);
    if (pause.count() > 0)
      std::this_thread::sleep_for(pause);
  }
}

class SerialSites : public CollectorFixture {
 protected:
  std::string ReadStatus() const {
    std::ifstream in(folder.Path() / "pbxcollector.prom");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Whether the status file comes to show the serial site's port in `state`
  // within 10 s.
  bool StatusShows(std::string_view state) const {
    const std::string sample =
        "pbxcollector_site_serial_state{site=\"3\",address=\"serial:" + pair.Port().string() +
        "\",transport=\"serial\",state=\"" + std::string(state) + "\"} 1\n";
    return WaitUntil([&] { return ReadStatus().find(sample) != std::string::npos; }, 10s);
  }

  PtyPair pair{folder.Path() / "ttyPBX", folder.Path() / "exchange"};
};

class SerialFraming : public SerialSites, public ::testing::WithParamInterface<std::string> {};

// A serial site beside a TCP and a UDP site: every byte of its 10,000 records
// lands in order across files rotated by time and by count, framed as the
// site's framing says, and its port is opened once with no warning.
TEST_P(SerialFraming, RecordsLandAsATcpSitesWould) {
  ASSERT_TRUE(pair.Plug());
  const bool line = GetParam() == "line";
  ASSERT_NO_FATAL_FAILURE(Start({.fileInterval = 1,
                                 .maxCount = 300,
                                 .sites = TcpSites(1, 1) + UdpSite(2) + SerialSite(pair.Port()),
                                 .serviceKeys = "framing=" + GetParam() + "\n"}));
  const std::string serial = Records(kSerialSite, 0, 10000);
  const std::string tcp = Records(1, 0, 2000);
  // Some 3,000 pieces a millisecond or more apart: the stream spans several
  // seconds, so both rotations cut it, many times by count.
  std::thread exchange([&] { WriteInPieces(pair, serial, 25, 1ms); });
  SiteClient client(SiteAddress(1), port);
  client.Send(tcp);
  for (int i = 0; i < 20; ++i)
    SendDatagram(SiteAddress(2), port, Records(2, i, 1));
  exchange.join();

  EXPECT_TRUE(WaitForSite(kSerialSite, Cleaned(serial), kLandLimit))
      << SiteBytes(folder.Data(), kSerialSite) << " of " << serial.size() << " bytes\n"
      << Errors(Log());
  EXPECT_TRUE(WaitForSite(1, Cleaned(tcp), kLandLimit));
  const auto files = SiteFiles(folder.Data(), kSerialSite);
  EXPECT_GE(files.size(), 4u) << "rotations split the serial site's stream too seldom";
  if (line) {
    // Each file ends where a record ends, as a line-framed TCP site's does.
    const WritingOrder order = JoinInWritingOrder(files, Cleaned(serial));
    const auto ends = RecordEndsOf(Cleaned(serial));
    for (const std::size_t end : order.ends)
      EXPECT_TRUE(ends.contains(end)) << "a file ends inside a record, at byte " << end;
  }
  EXPECT_EQ(Count(Log(), "information 122: Serial port " + pair.Port().string() +
                             " of site 3 open: 9600 8N1"),
            1u)
      << Log();
  EXPECT_EQ(Count(Log(), " 123: "), 0u) << Log();
}

INSTANTIATE_TEST_SUITE_P(Framings, SerialFraming, ::testing::Values("chunk", "line"),
                         [](const auto& info) { return info.param; });

// A second collector finds the port held: it reports so, keeps trying, and
// takes none of the records, which all land in the first one's files.
TEST_F(SerialSites, ASecondProgramCannotOpenThePort) {
  ASSERT_TRUE(pair.Plug());
  ASSERT_NO_FATAL_FAILURE(Start({.sites = SerialSite(pair.Port())}));
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), " 122: ") == 1; }, 10s)) << Log();

  ProgramFolder second;
  second.WriteSettings("[TCP Server Service]\nlocal_port=" + std::to_string(FreePort()) +
                       "\n[Sites]\n" + SerialSite(pair.Port()));
  auto rival = second.Start({"--debug"});
  const std::string held =
      "Serial port " + pair.Port().string() + " of site 3 is held by another program";
  ASSERT_TRUE(WaitUntil([&] { return rival->Stderr().find(held) != std::string::npos; }, 10s))
      << rival->Stderr();
  const std::string records = Records(kSerialSite, 0, 500);
  WriteInPieces(pair, records, 7);
  EXPECT_TRUE(WaitForSite(kSerialSite, Cleaned(records), kLandLimit)) << Errors(Log());
  // Retried after 1 s and 2 s, and still held: one warning all the same.
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(rival->Running());
  EXPECT_EQ(Count(rival->Stderr(), held), 1u) << rival->Stderr();
  EXPECT_TRUE(second.DataFiles().empty());

  // The stop reads what the port holds and finishes the file.
  EXPECT_EQ(Terminate(), 0);
  EXPECT_EQ(folder.SiteData(kSerialSite, ".dat"), Cleaned(records));
}

// Line settings the start refuses: it fails with 78 and an error naming the
// site, before any port is opened.
TEST_F(SerialSites, BadLineSettingsFailTheStartWith78NamingTheSite) {
  const struct {
    std::string options;
    std::string error;
  } cases[] = {
      {",baud=12x", "Invalid option for site 3: baud=12x"},
      {",data_bits=9", "Invalid option for site 3: data_bits=9"},
      {",parity=space", "Invalid option for site 3: parity=space"},
      {",stop_bits=3", "Invalid option for site 3: stop_bits=3"},
      {",flow=dtr", "Invalid option for site 3: flow=dtr"},
      {",udp", "Invalid option for site 3: udp (a serial site is never UDP)"},
      {",dial=1752", "Invalid option for site 3: dial=1752 (a serial site is never dialled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ProgramFolder run;
    run.WriteSettings("[TCP Server Service]\nlocal_port=" + std::to_string(FreePort()) +
                      "\n[Sites]\n" + SerialSite(pair.Port(), c.options));
    auto start = run.Start({"--debug"});
    EXPECT_EQ(start->WaitForExit(15s).value_or(-1), 78);
    EXPECT_NE(start->Stderr().find(c.error), std::string::npos) << start->Stderr();
  }
}

// A port that cannot take its settings (a pseudo-terminal keeps 8 data bits
// and no parity) is reported naming the setting, and retried.
TEST_F(SerialSites, APortThatCannotTakeItsSettingsIsReportedNamingTheSetting) {
  ASSERT_TRUE(pair.Plug());
  ASSERT_NO_FATAL_FAILURE(Start({.sites = SerialSite(pair.Port(), ",data_bits=7,parity=even")}));
  const std::string refused = "of site 3 cannot take data_bits=7";
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), refused) == 1; }, 10s)) << Log();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Count(Log(), refused), 1u) << Log();
  EXPECT_TRUE(process->Running());
}

// The start does not wait for a missing port: it is reported once, tried
// again, and its records collected once it appears, its return reported with
// the time it was away.
TEST_F(SerialSites, APortMissingAtTheStartIsCollectedOnceItAppears) {
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(1, 1) + SerialSite(pair.Port())}));
  const std::string missing =
      "warning 123: Serial port " + pair.Port().string() + " of site 3 cannot be opened";
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), missing) == 1; }, 10s)) << Log();
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(pair.Plug());
  const std::string records = Records(kSerialSite, 0, 1000);
  WriteInPieces(pair, records, 11);
  EXPECT_TRUE(WaitForSite(kSerialSite, Cleaned(records), kLandLimit)) << Errors(Log());
  EXPECT_EQ(Count(Log(), missing), 1u) << Log();
  EXPECT_EQ(Count(Log(), " 124: Serial port " + pair.Port().string() + " of site 3 is back after "),
            1u)
      << Log();
  EXPECT_EQ(Count(Log(), " 122: "), 0u) << "the return is the port's one entry";
}

// The port unplugged while the site streams: one warning however often it is
// tried, the site's file finished as an exchange's close finishes it, and
// after the port is back one entry with the time it was away; every record
// written while it was open is in the files.
TEST_F(SerialSites, AnUnplugIsReportedOnceAndItsReturnWithTheTimeAway) {
  ASSERT_TRUE(pair.Plug());
  ASSERT_NO_FATAL_FAILURE(Start({.sites = SerialSite(pair.Port(), ",framing=line"),
                                 .serviceKeys = "finish_on_close=1\nstatus_interval=1\n"}));
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), " 122: ") == 1; }, 10s)) << Log();
  EXPECT_TRUE(StatusShows("open")) << ReadStatus();
  const std::string before = Records(kSerialSite, 0, 3000);
  WriteInPieces(pair, before, 3);
  ASSERT_TRUE(WaitForSite(kSerialSite, Cleaned(before), kLandLimit)) << Errors(Log());

  pair.Unplug();
  const std::string lost =
      "warning 123: Serial port " + pair.Port().string() + " of site 3 went away";
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), lost) == 1; }, 10s)) << Log();
  // Finished as a closed connection's file is with finish_on_close.
  EXPECT_TRUE(
      WaitUntil([&] { return folder.SiteData(kSerialSite, ".dat") == Cleaned(before); }, 10s))
      << Log();
  EXPECT_TRUE(StatusShows("retrying")) << ReadStatus();
  // Tried after 1, 2 and 4 s, the port still away.
  std::this_thread::sleep_for(4500ms);
  ASSERT_TRUE(pair.Plug());
  const std::string after = Records(kSerialSite, 3000, 3000);
  WriteInPieces(pair, after, 5);
  EXPECT_TRUE(WaitForSite(kSerialSite, Cleaned(before + after), kLandLimit)) << Errors(Log());
  EXPECT_TRUE(StatusShows("open")) << ReadStatus();
  EXPECT_EQ(Count(Log(), lost), 1u) << Log();
  EXPECT_EQ(Count(Log(), " 123: "), 1u) << Log();
  const std::string back =
      "information 124: Serial port " + pair.Port().string() + " of site 3 is back after ";
  ASSERT_EQ(Count(Log(), back), 1u) << Log();
  // Away from the unplug to the open that found it back: 4 s or more.
  const std::string log = Log();
  const std::size_t at = log.find(back) + back.size();
  EXPECT_GE(std::stoi(log.substr(at)), 4) << log.substr(at, 40);
}

}  // namespace
}  // namespace pbx::testing
