// The cost of one chunk on its way to the file: the cleaning alone, and the
// whole record writer on an open file (cleaning, count, one write(2)).
//
// The file is emptied now and then outside the timing, so the figures hold the
// kernel's write into the page cache and never the disk's own speed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "capture/output_files.hpp"
#include "capture/record_writer.hpp"
#include "capture/rotation.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/info_label.hpp"
#include "core/reporting.hpp"
#include "platform/clock.hpp"
#include "platform/event_log.hpp"
#include "platform/file_system.hpp"

namespace pbx {
namespace {

// Call-record text as an exchange sends it: mixed case, spaces, CR LF, and
// once in a while a NUL the exchange pads with.
std::string CallRecords(std::size_t size, bool withNuls) {
  static constexpr std::string_view kLine =
      "  16/01/14 09:30 00:01:23 T012 0044123456789 EXT 2001 CO 01 TRUNK Outgoing \r\n";
  std::string text;
  while (text.size() < size)
    text += kLine;
  text.resize(size);
  if (withNuls) {
    for (std::size_t i = 97; i < text.size(); i += 997)
      text[i] = '\0';
  }
  return text;
}

class ErrorCount final : public EventSink {
 public:
  void WriteLogEntry(EventType, std::int32_t, std::string_view) noexcept override { ++entries; }
  int entries = 0;
};

class NoWindow final : public InfoLabel {
 public:
  void SetInfo(std::string_view) noexcept override {}
};

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pbxbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a folder for the benchmark");
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string WithSeparator() const { return path_.string() + "/"; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_CleanChunk(benchmark::State& state) {
  const std::string source = CallRecords(static_cast<std::size_t>(state.range(0)), state.range(1));
  std::string chunk;
  chunk.reserve(source.size());
  for (auto _ : state) {
    chunk.assign(source);
    CleanChunk(chunk);
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}
BENCHMARK(BM_CleanChunk)->ArgNames({"bytes", "nuls"})->Args({65536, 0})->Args({65536, 1});

// The copy that BM_CleanChunk makes before each cleaning, alone.
void BM_CopyChunk(benchmark::State& state) {
  const std::string source = CallRecords(static_cast<std::size_t>(state.range(0)), false);
  std::string chunk;
  chunk.reserve(source.size());
  for (auto _ : state) {
    chunk.assign(source);
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}
BENCHMARK(BM_CopyChunk)->ArgName("bytes")->Arg(65536);

void BM_WriteSiteData(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  BenchFolder folder;
  const std::string dataFolder = folder.WithSeparator();
  ErrorCount log;
  NoWindow window;
  Reporting reporting(log, window, "");
  auto fso = platform::MakeFileSystem();
  auto clock = platform::MakeClock();
  SiteTable sites;
  sites.maxSite = 12;
  Settings settings;
  settings.lineEnd = "\r\n";
  // No count-driven rotation: it would rename the file under the loop.
  settings.maxCount = 0;
  OutputFileTable files(*fso, *clock, reporting, sites, dataFolder);
  Rotation finaliser(*fso, reporting, files, dataFolder);
  RecordWriter writer(reporting, files, finaliser, settings);

  const std::string source = CallRecords(size, false);
  std::string chunk;
  writer.WriteSiteData(chunk, 12);  // opens the site's file
  const std::string file =
      folder.Path() / std::filesystem::directory_iterator(folder.Path())->path();
  std::size_t written = 0;
  for (auto _ : state) {
    chunk.assign(source);
    writer.WriteSiteData(chunk, 12);
    written += size;
    if (written >= (64u << 20)) {
      state.PauseTiming();
      const bool emptied = ::truncate(file.c_str(), 0) == 0;
      const int code = errno;
      written = 0;
      state.ResumeTiming();
      if (!emptied) {
        state.SkipWithError(("cannot empty " + file + ": " + std::strerror(code)).c_str());
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  files.CloseAllFiles();
  if (log.entries != 0)
    state.SkipWithError("the writer reported a failure");
}
BENCHMARK(BM_WriteSiteData)->ArgName("bytes")->Arg(64)->Arg(1024)->Arg(65536);

}  // namespace
}  // namespace pbx

BENCHMARK_MAIN();
