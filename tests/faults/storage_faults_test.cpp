// The data folder failing under the collector: removed while it runs and then
// restored, and a disk that fills up and then has room again. The failure is
// reported, the collector keeps running, and the next chunks land once the
// folder or the room is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "collector_fixture.hpp"
#include "raw_connection.hpp"
#include "site_files.hpp"
#include "stream_sender.hpp"
#include "support/call_records.hpp"
#include "support/site_addresses.hpp"
#include "tmpfs_mount.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTcpSite = 1;
constexpr int kUdpSite = 2;

class StorageFaults : public CollectorFixture {};

TEST_F(StorageFaults, ARemovedDataFolderIsReportedAndDataLandsOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kTcpSite, kTcpSite) + UdpSite(kUdpSite)}));
  const std::string first = CallRecord(kTcpSite, 0);
  {
    // Its end closes the site's file, so that no file is open when the folder goes.
    RawConnection site(SiteAddress(kTcpSite), port);
    EXPECT_EQ(site.Send(first), first.size());
    ASSERT_TRUE(WaitForSite(kTcpSite, Cleaned(first), 10s)) << Errors(Log());
  }
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), " connection closed.") == 1; }, 10s))
      << Errors(Log());
  std::filesystem::remove_all(folder.Data());

  RawConnection site(SiteAddress(kTcpSite), port);
  DatagramSocket udp(SiteAddress(kUdpSite));
  const std::string lostLine = CallRecord(kTcpSite, 1);
  const std::string lostDatagram = CallRecord(kUdpSite, 1);
  EXPECT_EQ(site.Send(lostLine), lostLine.size());
  EXPECT_TRUE(udp.Send(port, lostDatagram));
  // One outage, one report, whichever site met it first; both sites' data is
  // held meanwhile.
  const bool reported = WaitUntil(
      [&] { return Count(Log(), "Failed to create temporary output file for site: ") == 1; }, 10s);
  EXPECT_TRUE(reported) << Errors(Log());
  ASSERT_TRUE(process->Running()) << Errors(Log());
  EXPECT_FALSE(std::filesystem::exists(folder.Data())) << "the folder is the operator's to restore";

  std::filesystem::create_directory(folder.Data());
  const std::string line = CallRecord(kTcpSite, 2);
  const std::string datagram = CallRecord(kUdpSite, 2);
  EXPECT_EQ(site.Send(line), line.size());
  EXPECT_TRUE(udp.Send(port, datagram));
  const std::string tcpHeld = Cleaned(lostLine + line);
  const std::string udpHeld = Cleaned(lostDatagram + datagram);
  EXPECT_TRUE(WaitForSite(kTcpSite, tcpHeld, 10s)) << Errors(Log());
  EXPECT_TRUE(WaitForSite(kUdpSite, udpHeld, 10s)) << Errors(Log());
  EXPECT_TRUE(WaitUntil([&] { return Count(Log(), "Output files are written again") == 1; }, 10s))
      << Errors(Log());

  const std::string log = Log();
  EXPECT_EQ(Count(log, "Procedure: CreateOutputFile"), 1u) << Errors(log);
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_TRUE(OpenFileNames(folder.Data()).empty());
  EXPECT_EQ(folder.SiteData(kTcpSite, ".dat"), tcpHeld);
  EXPECT_EQ(folder.SiteData(kUdpSite, ".dat"), udpHeld);
  Figures("data folder removed",
          {{"bytes_sent", double(first.size() + lostLine.size() + line.size() +
                                 lostDatagram.size() + datagram.size())},
           {"bytes_in_files_after", double(tcpHeld.size() + udpHeld.size())},
           {"bytes_held_while_missing", double(lostLine.size() + lostDatagram.size())},
           {"error_entries", double(Count(log, "Procedure: "))},
           {"entries_logged", double(EntryCount(log))}});
}

// The folder goes while both sites' files are open: the system lets it go, and
// what is written to the open files then reaches no folder. That loss must at
// least be reported, and once the folder is back the next chunks must land.
TEST_F(StorageFaults, ADataFolderRemovedUnderOpenFilesLosesNothingSilently) {
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kTcpSite, kTcpSite) + UdpSite(kUdpSite)}));
  RawConnection site(SiteAddress(kTcpSite), port);
  DatagramSocket udp(SiteAddress(kUdpSite));
  const std::string first = CallRecord(kTcpSite, 0);
  const std::string firstDatagram = CallRecord(kUdpSite, 0);
  EXPECT_EQ(site.Send(first), first.size());
  EXPECT_TRUE(udp.Send(port, firstDatagram));
  // Both records must be in files before the removal, otherwise a site might have no file open
  // when the folder goes.
  ASSERT_TRUE(WaitForSite(kTcpSite, Cleaned(first), 10s)) << Errors(Log());
  ASSERT_TRUE(WaitForSite(kUdpSite, Cleaned(firstDatagram), 10s)) << Errors(Log());
  std::filesystem::remove_all(folder.Data());

  const std::string during = CallRecord(kTcpSite, 1);
  const std::string duringDatagram = CallRecord(kUdpSite, 1);
  EXPECT_EQ(site.Send(during), during.size());
  EXPECT_TRUE(udp.Send(port, duringDatagram));
  // A fixed pause, since this test accepts either a landing or a report and so has no single event
  // to wait for. It gives the collector time to take the records while the folder is missing.
  std::this_thread::sleep_for(500ms);
  std::filesystem::create_directory(folder.Data());
  const std::string line = CallRecord(kTcpSite, 2);
  const std::string datagram = CallRecord(kUdpSite, 2);
  EXPECT_EQ(site.Send(line), line.size());
  EXPECT_TRUE(udp.Send(port, datagram));

  const auto landed = [&](int id, const std::string& sent) {
    // Only the end is compared, because the record sent during the gap may or may not precede this
    // one.
    return WaitUntil(
        [&] { return JoinByTime(SiteFiles(folder.Data(), id)).ends_with(Cleaned(sent)); }, 5s);
  };
  EXPECT_TRUE(landed(kTcpSite, line)) << "written where no folder holds it";
  EXPECT_TRUE(landed(kUdpSite, datagram)) << "written where no folder holds it";
  // Copied after both waits above, so that reports made until then count as well.
  const std::string log = Log();
  const bool duringLanded =
      JoinByTime(SiteFiles(folder.Data(), kTcpSite)).find(Cleaned(during)) != std::string::npos;
  EXPECT_TRUE(duringLanded || Count(log, "Procedure: ") > 0)
      << "chunks written while the folder was gone were lost without a report";
  ASSERT_TRUE(process->Running());
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  Figures("data folder removed under open files",
          {{"bytes_sent", double(first.size() + firstDatagram.size() + during.size() +
                                 duringDatagram.size() + line.size() + datagram.size())},
           {"bytes_in_files",
            double(SiteBytes(folder.Data(), kTcpSite) + SiteBytes(folder.Data(), kUdpSite))},
           {"error_entries", double(Count(log, "Procedure: "))},
           {"entries_logged", double(EntryCount(log))}});
}

// Room for what the senders send once the filler goes, and streams longer
// than what the system's buffers between a sender and the collector hold.
constexpr std::size_t kDiskBytes = 64u << 20;
constexpr std::size_t kFillerBytes = kDiskBytes - 128 * 1024;
constexpr std::size_t kStreamBytes = 24u << 20;
constexpr int kLineSite = 3;
constexpr int kDatagrams = 600;

// The sample of a family without labels in a status text; nullopt when absent.
std::optional<double> StatusSample(const std::string& text, std::string_view family) {
  const std::string start = "pbxcollector_" + std::string(family) + " ";
  for (std::size_t at = 0; (at = text.find(start, at)) != std::string::npos; at += start.size()) {
    if (at == 0 || text[at - 1] == '\n')
      return std::stod(text.substr(at + start.size()));
  }
  return std::nullopt;
}

// The disk fills while a TCP site, a line-framed TCP site and a UDP site
// stream, and stays full for a while: the TCP senders are held back by their
// own connections rather than read and dropped, the datagrams that come are
// held or counted, and no file ends in part of a chunk or a record. Then room
// comes back and everything held lands, in order.
TEST_F(StorageFaults, AFullDiskHoldsBackTheSendersAndTearsNoFile) {
  std::filesystem::create_directory(folder.Data());
  TmpfsMount disk(folder.Data(), kDiskBytes);
  if (!disk.Mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs on the data folder (" << std::strerror(disk.Error())
                 << "): this needs root with CAP_SYS_ADMIN";
  }
  const auto filler = folder.Data() / "filler.bin";
  WriteFile(filler, std::string(kFillerBytes, 'f'));
  ASSERT_NO_FATAL_FAILURE(
      Start({.fileInterval = 1,
             .sites = TcpSites(kTcpSite, kTcpSite) + UdpSite(kUdpSite) + std::to_string(kLineSite) +
                      "=" + SiteAddress(kLineSite) + ",framing=line\n"}));

  StreamSender chunks(kTcpSite, SiteAddress(kTcpSite), port, {.writeSize = 8 * 1024});
  // Writes that cut records in two, so that a torn file would show.
  StreamSender lines(kLineSite, SiteAddress(kLineSite), port, {.writeSize = 1000});
  chunks.Start(kStreamBytes);
  lines.Start(kStreamBytes);
  DatagramSocket udp(SiteAddress(kUdpSite));
  std::string datagrams;
  for (int n = 0; n < kDatagrams; ++n) {
    const std::string record = CallRecord(kUdpSite, n);
    if (udp.Send(port, record))
      datagrams += record;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Procedure: DataArrival") > 0; }, 10s))
      << "the full disk was not reported\n"
      << Errors(Log());
  // Full for a while, across rotations: the senders wait meanwhile.
  std::this_thread::sleep_for(3s);
  EXPECT_LT(chunks.SentBytes(), kStreamBytes) << "the sender was read although nothing is written";
  ASSERT_TRUE(process->Running()) << Errors(Log());
  const std::size_t entriesWhileFull = EntryCount(Log());

  std::filesystem::remove(filler);
  chunks.Wait();
  lines.Wait();
  ASSERT_FALSE(chunks.PeerWentAway() || lines.PeerWentAway()) << Errors(Log());
  EXPECT_TRUE(WaitForSite(kTcpSite, Cleaned(chunks.Sent()), 30s)) << Errors(Log());
  EXPECT_TRUE(WaitForSite(kLineSite, Cleaned(lines.Sent()), 30s)) << Errors(Log());
  EXPECT_TRUE(WaitUntil([&] { return Count(Log(), "Output files are written again") == 1; }, 10s))
      << Errors(Log());

  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_LE(Count(log, "Procedure: "), 3u) << "one outage, a handful of entries\n" << Errors(log);
  // Only the stream's own end may stop inside a record: the sender's budget
  // ends where it ends.
  const std::string lineStream = Cleaned(lines.Sent());
  for (const CaptureFile& file : SiteFiles(folder.Data(), kLineSite)) {
    EXPECT_TRUE(file.contents.empty() || file.contents.ends_with("\n") ||
                lineStream.ends_with(file.contents))
        << file.name << " ends inside a record: ..."
        << file.contents.substr(file.contents.size() -
                                std::min<std::size_t>(file.contents.size(), 60))
        << " (" << file.contents.size() << " bytes)";
  }
  // Each datagram is a record: whole in the files, or counted as dropped.
  std::size_t landed = 0;
  for (const CaptureFile& file : SiteFiles(folder.Data(), kUdpSite)) {
    EXPECT_TRUE(file.contents.empty() || file.contents.ends_with("\r\n"))
        << file.name << " ends in part of a datagram";
    for (std::size_t at = 0; (at = file.contents.find("\r\n", at)) != std::string::npos; at += 2)
      ++landed;
  }
  const std::string status = ReadFile(folder.Path() / "pbxcollector.prom");
  const auto dropped = StatusSample(status, "dropped_chunks_total");
  const auto kernelDrops = StatusSample(status, "udp_kernel_drops_total");
  ASSERT_TRUE(dropped && kernelDrops) << status;
  EXPECT_EQ(double(landed) + *dropped + *kernelDrops, double(kDatagrams));
  Figures("full disk", {{"tcp_bytes_sent", double(chunks.SentBytes() + lines.SentBytes())},
                        {"datagrams_sent", double(kDatagrams)},
                        {"datagrams_in_files", double(landed)},
                        {"datagrams_dropped", *dropped},
                        {"entries_while_full", double(entriesWhileFull)},
                        {"error_entries", double(Count(log, "Procedure: "))}});
}

}  // namespace
}  // namespace pbx::testing
