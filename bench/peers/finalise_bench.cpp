// One finalisation pass over a data folder that already holds many finished
// files: what the start sequence and every rotation pay for a folder nobody
// has emptied in years.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "capture/output_files.hpp"
#include "capture/rotation.hpp"
#include "config/site_table.hpp"
#include "core/info_label.hpp"
#include "core/reporting.hpp"
#include "platform/clock.hpp"
#include "platform/event_log.hpp"
#include "platform/file_system.hpp"

namespace {

namespace fs = std::filesystem;

// Counts the entries instead of writing them: a failing pass must not pass
// for a fast one.
class CountingEventLog : public pbx::EventSink {
 public:
  void WriteLogEntry(pbx::EventType, std::int32_t, std::string_view) noexcept override {
    ++entries;
  }
  int entries = 0;
};

class NoUserInterface : public pbx::InfoLabel {
 public:
  void SetInfo(std::string_view) noexcept override {}
};

void Touch(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("cannot create " + path.string());
  ::close(fd);
}

std::string DatName(long i) {
  char name[64];
  std::snprintf(name, sizeof name, "1_20240101%06ld%05lX.dat", i % 1000000, i & 0xFFFFF);
  return name;
}

// state.range(0) finished files in the folder, state.range(1) leftovers per
// pass (half of them empty, to be deleted; the rest renamed).
void RenameFiles(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("pbx-finalise-bench-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (long i = 0; i < state.range(0); ++i)
    Touch(folder / DatName(i), "x");

  CountingEventLog eventLog;
  NoUserInterface infoLabel;
  pbx::Reporting reporting(eventLog, infoLabel, "--debug");
  auto fso = pbx::platform::MakeFileSystem();
  auto clock = pbx::platform::MakeClock();
  pbx::SiteTable sites;
  const std::string dataFolder = folder.string() + "/";
  pbx::OutputFileTable files(*fso, *clock, reporting, sites, dataFolder);
  pbx::Rotation finaliser(*fso, reporting, files, dataFolder);

  long pass = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (long k = 0; k < state.range(1); ++k) {
      char name[64];
      std::snprintf(name, sizeof name, "2_20240102%06ld%05lX.ip", pass % 1000000, k & 0xFFFFF);
      Touch(folder / name, k % 2 ? "leftover\r\n" : "");
    }
    ++pass;
    state.ResumeTiming();
    finaliser.RenameFiles();
  }
  long leftovers = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    leftovers += entry.path().extension() == ".ip";
  state.counters["files"] = static_cast<double>(state.range(0));
  state.counters["error_entries"] = eventLog.entries;
  fs::remove_all(folder);
  if (eventLog.entries != 0)
    state.SkipWithError("the finalisation pass reported failures");
  else if (leftovers != 0)
    state.SkipWithError("the finalisation pass left .ip files behind");
}

BENCHMARK(RenameFiles)
    ->Args({0, 4})
    ->Args({10000, 4})
    ->Args({100000, 0})
    ->Args({100000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
