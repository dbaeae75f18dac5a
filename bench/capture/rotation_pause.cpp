// How long a rotation of every site's open file holds the loop: 999 sites'
// files, each holding some data not yet on disk, are closed and finished while
// a 1 ms timer runs on the same loop. Prints, for the files flushed on the
// loop itself and for the file finisher's worker, the time the rotation call
// held the loop, the timer's worst lateness until every file was finished, and
// the time until then.
//
//   rotation_pause [--sites N] [--bytes B] [--rounds R] [--folder PATH]
//
// The folder should lie on a real disk (the default is the system's temporary
// folder): on a memory file system a flush costs nothing.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "capture/output_files.hpp"
#include "capture/rotation.hpp"
#include "config/site_table.hpp"
#include "core/info_label.hpp"
#include "core/reporting.hpp"
#include "platform/clock.hpp"
#include "platform/event_log.hpp"
#include "platform/file_system.hpp"

namespace pbx {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

class ErrorCount final : public EventSink {
 public:
  void WriteLogEntry(EventType, std::int32_t, std::string_view text) noexcept override {
    ++entries;
    std::fprintf(stderr, "entry: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  int entries = 0;
};

class NoWindow final : public InfoLabel {
 public:
  void SetInfo(std::string_view) noexcept override {}
};

struct Options {
  int sites = 999;
  std::size_t bytes = 16 * 1024;
  int rounds = 3;
  std::filesystem::path folder = std::filesystem::temp_directory_path();
};

struct Round {
  double held = 0;      // the rotation call itself
  double lateness = 0;  // the timer's worst lateness until every file was finished
  double finished = 0;  // until every file was finished
};

// One rotation of `options.sites` open files, measured on a fresh loop.
Round RotateOnce(const Options& options, bool worker, const std::string& dataFolder) {
  asio::io_context io(1);
  ErrorCount log;
  NoWindow window;
  Reporting reporting(log, window, "");
  auto fso = platform::MakeFileSystem();
  auto clock = platform::MakeClock();
  SiteTable sites;
  sites.maxSite = static_cast<std::int16_t>(options.sites);
  OutputFileTable files(*fso, *clock, reporting, sites, dataFolder);
  Rotation finaliser(*fso, reporting, files, dataFolder);
  if (worker &&
      !files.Finisher().Start([&io](std::function<void()> f) { asio::post(io, std::move(f)); })) {
    throw std::runtime_error("cannot start the file finisher's worker");
  }

  const std::string data(options.bytes, 'x');
  for (int site = 1; site <= options.sites; ++site) {
    if (!files.CreateOutputFile(site))
      throw std::runtime_error("cannot open a file for site " + std::to_string(site));
    files.Write(site, data);
  }

  Round round;
  bool rotated = false;
  Clock::time_point start;
  asio::steady_timer timer(io);
  std::function<void()> arm = [&] {
    timer.expires_after(std::chrono::milliseconds(1));
    timer.async_wait([&](const std::error_code&) {
      const auto now = Clock::now();
      round.lateness = std::max(round.lateness, Milliseconds(now - timer.expiry()).count());
      if (rotated && files.Finisher().InFlightCount() == 0) {
        round.finished = Milliseconds(now - start).count();
        return;
      }
      arm();
    });
  };
  arm();
  asio::post(io, [&] {
    start = Clock::now();
    finaliser.Rotate();
    round.held = Milliseconds(Clock::now() - start).count();
    rotated = true;
  });
  io.run();
  files.Finisher().Stop();
  if (log.entries != 0)
    throw std::runtime_error("the rotation reported failures");
  std::size_t finished = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dataFolder))
    finished += entry.path().extension() == ".dat";
  if (finished != static_cast<std::size_t>(options.sites))
    throw std::runtime_error("not every file was finished");
  return round;
}

void Measure(const Options& options, bool worker) {
  Round worst;
  for (int r = 0; r < options.rounds; ++r) {
    std::string pattern = (options.folder / "pbxrotation-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a folder in " + options.folder.string());
    const std::string dataFolder = pattern + "/";
    Round round;
    try {
      round = RotateOnce(options, worker, dataFolder);
    } catch (...) {
      std::filesystem::remove_all(pattern);
      throw;
    }
    std::filesystem::remove_all(pattern);
    worst.held = std::max(worst.held, round.held);
    worst.lateness = std::max(worst.lateness, round.lateness);
    worst.finished = std::max(worst.finished, round.finished);
  }
  std::printf(
      "rotation of %d open files of %zu bytes, flushed %s: rotation call held the loop %.1f ms, "
      "longest loop pause (1 ms timer lateness) %.1f ms, every file finished after %.0f ms "
      "(worst of %d)\n",
      options.sites, options.bytes, worker ? "by the worker" : "on the loop", worst.held,
      worst.lateness, worst.finished, options.rounds);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--sites")
      options.sites = std::clamp(std::stoi(value), 1, 999);
    else if (key == "--bytes")
      options.bytes = std::stoul(value);
    else if (key == "--rounds")
      options.rounds = std::max(1, std::stoi(value));
    else if (key == "--folder")
      options.folder = value;
    else
      throw std::invalid_argument("unknown option " + key);
  }
  return options;
}

}  // namespace
}  // namespace pbx

int main(int argc, char** argv) {
  try {
    const pbx::Options options = pbx::Parse(argc, argv);
    pbx::Measure(options, false);
    pbx::Measure(options, true);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "rotation_pause: %s\n", failure.what());
    return 1;
  }
}
