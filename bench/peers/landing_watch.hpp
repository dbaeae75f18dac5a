#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace pbx::peers {

struct Landing {
  std::uint64_t bytes = 0;  ///< in the folder's files when the watch ended
  std::size_t files = 0;
  /// When `bytes` was first seen: the moment the target was reached, or the
  /// last growth before the folder fell still.
  std::chrono::steady_clock::time_point at{};
  bool reachedTarget = false;
};

/// Polls the total size of the plain files in `folder` until it reaches
/// `target` bytes (0: no target), or has not grown for `stillFor`, or
/// `deadline` passes. A missing folder counts as empty. Never throws.
Landing WatchLanding(const std::filesystem::path& folder, std::uint64_t target,
                     std::chrono::milliseconds stillFor,
                     std::chrono::steady_clock::time_point deadline);

/// The total size and count of the plain files in `folder` now.
Landing MeasureFolder(const std::filesystem::path& folder);

}  // namespace pbx::peers
