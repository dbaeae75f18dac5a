// What the service tells a service manager that watches it: WATCHDOG=1 from
// the loop, and the sites' state as a status line when it changes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "health/health_watch.hpp"
#include "platform/service_control.hpp"
#include "service/service_status.hpp"
#include "service/watchdog_ping.hpp"

namespace pbx {
namespace {

using namespace std::chrono_literals;

class WatchedControl final : public platform::ServiceControl {
 public:
  bool RegisterService() noexcept override { return true; }
  bool UnregisterService() noexcept override { return true; }
  bool QueryRunning() noexcept override { return false; }
  bool StartDispatcher(platform::ServiceEvents&) override { return false; }
  void WatchStopRequests(platform::RunMode, platform::ServiceEvents&) override {}
  void Shutdown() noexcept override {}
  std::chrono::microseconds WatchdogInterval() const noexcept override { return interval; }
  void TellAlive() noexcept override { ++alive; }
  void TellStatus(std::string_view text) noexcept override { statuses.emplace_back(text); }

  std::chrono::microseconds interval{};
  int alive = 0;
  std::vector<std::string> statuses;
};

SiteCounters Site(bool udp, bool connected, bool silent) {
  SiteCounters site;
  site.udp = udp;
  site.connected = connected;
  site.silent = silent;
  return site;
}

TEST(SitesStatusText, CountsTheSitesTheConnectedTcpOnesAndTheSilent) {
  EXPECT_EQ(SitesStatusText({}), "0 sites: 0 of 0 TCP connected, 0 silent");
  const std::vector<SiteCounters> one = {Site(false, true, false)};
  EXPECT_EQ(SitesStatusText(one), "1 site: 1 of 1 TCP connected, 0 silent");
  // A UDP site is never connected; it counts among the silent ones.
  const std::vector<SiteCounters> mixed = {Site(false, true, false), Site(false, false, true),
                                           Site(true, false, true), Site(false, true, false)};
  EXPECT_EQ(SitesStatusText(mixed), "4 sites: 2 of 3 TCP connected, 2 silent");
}

TEST(ServiceStatus, TellsTheManagerOnlyWhatChanged) {
  WatchedControl control;
  ServiceStatus status(control);
  for (const char* text : {"a", "a", "b", "b", "b", "a"})
    status.Show(text);
  EXPECT_EQ(control.statuses, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(WatchdogPing, WithoutAWatchingManagerSendsNothing) {
  asio::io_context io;
  WatchedControl control;
  WatchdogPing ping(io, control);
  EXPECT_FALSE(ping.Start());
  EXPECT_FALSE(ping.Running());
  io.run_for(50ms);
  EXPECT_EQ(control.alive, 0);
}

// The pings come from the loop's own timer, again and again, until stopped.
TEST(WatchdogPing, PingsFromTheLoopUntilStopped) {
  asio::io_context io;
  WatchedControl control;
  control.interval = 20ms;
  WatchdogPing ping(io, control);
  ASSERT_TRUE(ping.Start());
  EXPECT_TRUE(ping.Running());
  // The first word goes at once, before the loop runs.
  EXPECT_EQ(control.alive, 1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (control.alive < 4 && std::chrono::steady_clock::now() < deadline)
    io.run_for(10ms);
  EXPECT_GE(control.alive, 4);
  ping.Stop();
  EXPECT_FALSE(ping.Running());
  const int stopped = control.alive;
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(control.alive, stopped);
}

}  // namespace
}  // namespace pbx
