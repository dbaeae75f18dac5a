#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace pbx {

/// One chunk as it went into its file.
struct WrittenChunk {
  std::int32_t site = 0;
  /// The file's path as the table opened it (its .ip name).
  std::string_view path;
  /// Where the chunk starts in the file, and how many bytes it took there.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::chrono::system_clock::time_point received;
};

/// Told of every chunk the record writer has put into a file, on the loop's
/// thread, after the write. Must return at once and never throw: a writer
/// never waits for whoever listens.
class ChunkObserver {
 public:
  virtual ~ChunkObserver() = default;
  virtual void ChunkWritten(const WrittenChunk& chunk) noexcept = 0;
};

}  // namespace pbx
