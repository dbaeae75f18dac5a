#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pbx::testing {

/// One call-record line of `site`, numbered `sequence`: comma-separated fields
/// with capitals, no spaces, ending in CR LF. Lines of one site are unique, so
/// any piece of a stream longer than a line says where in the stream it lies.
std::string CallRecord(int site, std::int64_t sequence);

/// What the collector writes for `sent`, for any split of it into chunks, as
/// long as it holds no spaces: NULs removed, A to Z lower-cased, every other
/// byte kept.
std::string Cleaned(std::string_view sent);

/// `size` pseudo-random bytes of every value but the space: NULs, control
/// characters, capitals and bytes above 127 included.
std::string BytesWithoutSpaces(std::size_t size, std::uint32_t seed);

/// Passes when `actual` equals `expected`; else says where they first differ
/// and shows the bytes around it, escaped, without printing megabytes.
::testing::AssertionResult SameBytes(std::string_view expected, std::string_view actual);

/// Passes when `actual` is an exact prefix of `expected` (no hole, no changed
/// or reordered byte); else says where it first differs.
::testing::AssertionResult IsPrefixOf(std::string_view actual, std::string_view expected);

}  // namespace pbx::testing
