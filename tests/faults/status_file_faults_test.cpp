// The status file's folder on a disk that fills up: the failure is reported
// once with the system's reason, and the file is written again once there is
// room.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "collector_fixture.hpp"
#include "support/site_addresses.hpp"
#include "tmpfs_mount.hpp"

namespace pbx::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDiskBytes = 64 * 1024;

class StatusFileFaults : public CollectorFixture {};

TEST_F(StatusFileFaults, AFullDiskIsReportedWithItsReasonOnceAndTheFileComesBackWithRoom) {
  const auto statusFolder = folder.Path() / "status";
  std::filesystem::create_directory(statusFolder);
  TmpfsMount disk(statusFolder, kDiskBytes);
  if (!disk.Mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs on the status folder ("
                 << std::strerror(disk.Error()) << "): this needs root with CAP_SYS_ADMIN";
  }
  // Every byte of the disk taken: a write fails, the file's creation does not.
  const auto filler = statusFolder / "filler.bin";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'f');
    for (std::size_t i = 0; i <= kDiskBytes / block.size() && fill; ++i)
      fill.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const auto status = statusFolder / "pbxcollector.prom";
  ASSERT_NO_FATAL_FAILURE(
      Start({.sites = TcpSites(1, 1),
             .serviceKeys = "status_file=status/pbxcollector.prom\nstatus_interval=1\n"}));

  const std::string reason = "Cannot write the status file: Can't write " + status.string() +
                             ".tmp: " + std::strerror(ENOSPC);
  ASSERT_TRUE(WaitUntil([&] { return Log().find(reason) != std::string::npos; }, 10s))
      << Errors(Log());
  EXPECT_FALSE(std::filesystem::exists(status));

  std::filesystem::remove(filler);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(status); }, 10s)) << Errors(Log());
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Cannot write the status file"), 1u) << Errors(log);
  EXPECT_EQ(Terminate(), 0) << Errors(Log());
}

}  // namespace
}  // namespace pbx::testing
