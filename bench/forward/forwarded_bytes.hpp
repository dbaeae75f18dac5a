#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>

#include "forward/cursor_file.hpp"

namespace pbx::bench {

/// The bytes the stream has acknowledged, as the forwarder's cursor file at
/// `cursors` last saved them; 0 when it cannot be read (between a rename and
/// the next save).
inline std::uint64_t ForwardedBytes(const std::filesystem::path& cursors) {
  try {
    std::uint64_t bytes = 0;
    for (const auto& [file, cursor] : pbx::forward::LoadCursors(cursors.string()))
      bytes += cursor.bytes;
    return bytes;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace pbx::bench
