#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/bounded_file.hpp"

namespace pbx::platform {

/// For the implementations of ReadBoundedFile and of the secrets file's reader:
/// reads a regular file of `size` bytes (as the system gave it at the opening;
/// at most `limit`) through `readSome`, which reads up to `count` bytes into
/// `into` and returns how many (0 at the end), or -1 with the system's text in
/// `failure`. The buffer starts one byte larger than `size`, so that a file
/// that grew shows, and grows to one byte past `limit` at most. Throws only
/// std::bad_alloc.
using ReadSome = std::function<std::int64_t(char* into, std::size_t count, std::string& failure)>;
BoundedFile ReadWithin(std::uint64_t size, std::uint64_t limit, const ReadSome& readSome);

}  // namespace pbx::platform
