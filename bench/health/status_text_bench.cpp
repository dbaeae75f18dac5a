// What the loop spends on the status file: making its text for many sites
// (the writing is a thread's), and the health hook of one chunk.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/health_settings.hpp"
#include "config/site_table.hpp"
#include "core/info_label.hpp"
#include "core/reporting.hpp"
#include "health/health_watch.hpp"
#include "health/status_file.hpp"
#include "platform/clock.hpp"
#include "platform/event_log.hpp"

namespace {

class NoEventLog final : public pbx::EventSink {
 public:
  void WriteLogEntry(pbx::EventType, std::int32_t, std::string_view) noexcept override {}
};

class NoUserInterface final : public pbx::InfoLabel {
 public:
  void SetInfo(std::string_view) noexcept override {}
};

// A watch over `sites` TCP sites, each with data and an open file.
struct Watched {
  // The table is filled before Start, and each site then gets one chunk and one opened file, so
  // the benchmarks run over sites that already have state.
  explicit Watched(int sites) {
    for (int i = 1; i <= sites; ++i) {
      // The third and fourth parts of the address carry the site number in base 256, so each site
      // gets its own: site 999 becomes 10.0.3.231.
      table.entries.push_back({static_cast<std::int16_t>(i),
                               std::to_string(i),
                               "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                               false,
                               {}});
    }
    watch.Start();
    for (int i = 1; i <= sites; ++i) {
      watch.ChunkReceived(i, 1000);
      watch.FileOpened(i, std::to_string(i) + "_20261222064000000AB.ip");
    }
  }
  NoEventLog log;
  NoUserInterface ui;
  pbx::Reporting reporting{log, ui, ""};
  std::unique_ptr<pbx::platform::Clock> clock = pbx::platform::MakeClock();
  pbx::SiteTable table;
  pbx::HealthSettings settings;
  // Must stay the last member: members are initialised in the order of their declaration, and this
  // one is built from reporting, clock, table and settings.
  pbx::HealthWatch watch{reporting, *clock, table, settings};
};

void BM_StatusText(benchmark::State& state) {
  // Built outside the timed loop, so filling the table and starting the watch don't count.
  Watched watched(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = pbx::StatusText(watched.watch, 1.8e9, 15, true, "1.2.1");
    // Overwritten on each pass, so the counter shows the length of one text, not a total.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusText)->ArgName("sites")->Arg(10)->Arg(999)->Unit(benchmark::kMicrosecond);

void BM_ChunkReceived(benchmark::State& state) {
  Watched watched(999);
  std::int32_t site = 1;
  for (auto _ : state) {
    watched.watch.ChunkReceived(site, 1024);
    // Goes round sites 1 to 999, so successive calls touch different sites and the number never
    // leaves the table.
    site = site == 999 ? 1 : site + 1;
  }
}
BENCHMARK(BM_ChunkReceived);

}  // namespace

BENCHMARK_MAIN();
