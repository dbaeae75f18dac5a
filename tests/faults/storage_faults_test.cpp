// The data folder failing under the collector: removed while it runs and then
// restored, and a disk that fills up and then has room again. The failure is
// reported, the collector keeps running, and the next chunks land once the
// folder or the room is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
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

// Removes the folder between connections, sends one record per site while it is gone, and restores
// it. Records 0, 1 and 2 stand for before, during and after, so the final comparison tells which
// of them reached a file.
TEST_F(StorageFaults, ARemovedDataFolderIsReportedAndDataLandsOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kTcpSite, kTcpSite) + UdpSite(kUdpSite)}));
  const std::string first = CallRecord(kTcpSite, 0);
  {
    // Its end closes the site's file, so that no file is open when the folder goes.
    RawConnection site(SiteAddress(kTcpSite), port);
    EXPECT_EQ(site.Send(first), first.size());
    ASSERT_TRUE(WaitForSite(kTcpSite, Cleaned(first), 10s)) << Errors(Log());
  }
  // The collector handles the end of the connection in its own time; removing the folder before
  // this entry appears could catch the file still open, which is the next test's case.
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), " connection closed.") == 1; }, 10s))
      << Errors(Log());
  std::filesystem::remove_all(folder.Data());

  RawConnection site(SiteAddress(kTcpSite), port);
  DatagramSocket udp(SiteAddress(kUdpSite));
  const std::string lostLine = CallRecord(kTcpSite, 1);
  const std::string lostDatagram = CallRecord(kUdpSite, 1);
  EXPECT_EQ(site.Send(lostLine), lostLine.size());
  EXPECT_TRUE(udp.Send(port, lostDatagram));
  const bool reported = WaitUntil(
      [&] {
        const std::string log = Log();
        return Count(log, "Failed to create temporary output file for site: 1") == 1 &&
               Count(log, "Failed to create temporary output file for site: 2") == 1;
      },
      10s);
  EXPECT_TRUE(reported) << Errors(Log());
  ASSERT_TRUE(process->Running()) << Errors(Log());
  EXPECT_FALSE(std::filesystem::exists(folder.Data())) << "the folder is the operator's to restore";

  std::filesystem::create_directory(folder.Data());
  const std::string line = CallRecord(kTcpSite, 2);
  const std::string datagram = CallRecord(kUdpSite, 2);
  // The connection and the socket from before the restoration are used again, so landing must not
  // depend on a reconnect.
  EXPECT_EQ(site.Send(line), line.size());
  EXPECT_TRUE(udp.Send(port, datagram));
  EXPECT_TRUE(WaitForSite(kTcpSite, Cleaned(line), 10s)) << Errors(Log());
  EXPECT_TRUE(WaitForSite(kUdpSite, Cleaned(datagram), 10s)) << Errors(Log());

  const std::string log = Log();
  // One failure for each site's record 1, and none added by the records that landed.
  EXPECT_EQ(Count(log, "Procedure: CreateOutputFile"), 2u) << Errors(log);
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_TRUE(OpenFileNames(folder.Data()).empty());
  // Exact equality shows that record 1 was not kept and written later; record 0 went with the
  // folder.
  EXPECT_EQ(folder.SiteData(kTcpSite, ".dat"), Cleaned(line));
  EXPECT_EQ(folder.SiteData(kUdpSite, ".dat"), Cleaned(datagram));
  Figures("data folder removed",
          {{"bytes_sent", double(first.size() + lostLine.size() + line.size() +
                                 lostDatagram.size() + datagram.size())},
           {"bytes_in_files_after", double(line.size() + datagram.size())},
           {"bytes_lost_reported", double(lostLine.size() + lostDatagram.size())},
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

// The filler takes 1048576 - 131072 = 917504 bytes, leaving at most 128 KiB. The overflow burst is
// four times that, and the 32 KiB sent later fit easily into what removing the filler frees.
constexpr std::size_t kDiskBytes = 1u << 20;
constexpr std::size_t kFillerBytes = kDiskBytes - 128 * 1024;
constexpr std::size_t kOverflowBytes = 512 * 1024;
constexpr std::size_t kAfterRoomBytes = 32 * 1024;

TEST_F(StorageFaults, AFullDiskIsReportedAndTheNextChunksLandOnceThereIsRoom) {
  // The mount needs an existing folder, and both the mount and the filler must be in place before
  // the collector opens its file there.
  std::filesystem::create_directory(folder.Data());
  TmpfsMount disk(folder.Data(), kDiskBytes);
  if (!disk.Mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs on the data folder (" << std::strerror(disk.Error())
                 << "): this needs root with CAP_SYS_ADMIN";
  }
  const auto filler = folder.Data() / "filler.bin";
  WriteFile(filler, std::string(kFillerBytes, 'f'));
  ASSERT_NO_FATAL_FAILURE(Start({.sites = TcpSites(kTcpSite, kTcpSite)}));

  // 512 KiB in pieces of 8 KiB makes 64 sends with a pause after each, so the disk fills partway
  // through the burst.
  StreamSender site(kTcpSite, SiteAddress(kTcpSite), port, {.writeSize = 8 * 1024, .pause = 1ms});
  site.Start(kOverflowBytes);
  site.Wait();
  // The collector must go on reading while its writes fail; a short send would mean that the
  // connection was gone.
  ASSERT_FALSE(site.PeerWentAway()) << Errors(Log());
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Procedure: DataArrival") > 0; }, 10s))
      << "the full disk was not reported\n"
      << Errors(Log());
  ASSERT_TRUE(process->Running()) << Errors(Log());

  std::filesystem::remove(filler);
  // Marks where the second burst begins in the raw stream. It must be taken before that burst
  // starts, since the count grows with it.
  const std::size_t beforeRoom = site.SentBytes();
  site.Start(kAfterRoomBytes);
  site.Wait();
  const std::string expected = Cleaned(site.Sent());
  const std::string afterRoom = Cleaned(site.Sent().substr(beforeRoom));
  std::string written;
  const bool landed = WaitUntil(
      [&] {
        const auto files = SiteFiles(folder.Data(), kTcpSite);
        // Any other number of files gives an empty string, which cannot end with the second burst,
        // so the wait goes on. The last reading stays in `written` for the checks below.
        written = files.size() == 1 ? files[0].contents : "";
        return written.ends_with(afterRoom);
      },
      20s);
  EXPECT_TRUE(landed) << "the chunks after the room came back did not land";
  ASSERT_EQ(SiteFiles(folder.Data(), kTcpSite).size(), 1u) << "the site's file stays open";

  // One hole, where the disk was full: a prefix of the stream, then its end.
  const std::size_t prefix = static_cast<std::size_t>(
      std::mismatch(written.begin(), written.end(), expected.begin(), expected.end()).first -
      written.begin());
  // With "abcdefgh" expected and "abgh" written, the prefix is 2 and the rest "gh". Should bytes
  // after the hole happen to match, the prefix takes them in and the rest is a shorter end, which
  // still passes.
  const std::string_view rest = std::string_view(written).substr(prefix);
  EXPECT_TRUE(expected.ends_with(rest)) << "what landed after the hole is not the stream's end";
  EXPECT_GT(prefix, 0u);
  EXPECT_LT(written.size(), expected.size()) << "a full disk must have lost something";

  const std::string log = Log();
  EXPECT_EQ(Terminate(), 0) << Errors(log);
  EXPECT_TRUE(OpenFileNames(folder.Data()).empty());
  // Closing must neither add nor drop bytes: the finished file equals what was read while it was
  // open.
  EXPECT_EQ(folder.SiteData(kTcpSite, ".dat"), written);
  Figures("full disk", {{"bytes_sent", double(site.SentBytes())},
                        {"bytes_in_files", double(written.size())},
                        {"bytes_lost", double(expected.size() - written.size())},
                        {"failed_chunks_reported", double(Count(log, "Procedure: DataArrival"))},
                        {"entries_logged", double(EntryCount(log))}});
}

}  // namespace
}  // namespace pbx::testing
