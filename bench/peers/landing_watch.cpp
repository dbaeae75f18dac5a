/*
 * Judges when a server has finished writing by measuring its output folder repeatedly until the
 * size meets a target, stands still or the deadline passes.
 */
#include "landing_watch.hpp"

#include <thread>

namespace pbx::peers {

Landing MeasureFolder(const std::filesystem::path& folder) {
  Landing now;
  // Taken before the walk, so the time is not later than the sizes it goes with.
  now.at = std::chrono::steady_clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, so a file that vanishes between listing and sizing is skipped without
    // ending the walk.
    std::error_code sizeError;
    const auto size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
    if (!sizeError) {
      now.bytes += size;
      ++now.files;
    }
  }
  return now;
}

Landing WatchLanding(const std::filesystem::path& folder, std::uint64_t target,
                     std::chrono::milliseconds stillFor,
                     std::chrono::steady_clock::time_point deadline) {
  Landing last = MeasureFolder(folder);
  while (true) {
    if (target > 0 && last.bytes >= target) {
      last.reachedTarget = true;
      return last;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last.at >= stillFor || now > deadline)
      return last;
    // Stat calls over hundreds of files cost the watcher, not the server; a
    // coarser poll there keeps the watcher off the server's cores.
    std::this_thread::sleep_for(last.files > 32 ? std::chrono::milliseconds(20)
                                                : std::chrono::milliseconds(2));
    const Landing next = MeasureFolder(folder);
    // A shrinking folder counts as a change too, and restarts the stillFor wait.
    if (next.bytes != last.bytes)
      last = next;
  }
}

}  // namespace pbx::peers
