#pragma once

#include <string_view>

#include <gtest/gtest.h>

namespace pbx::testing {

/// Passes when `actual` equals `expected`; else says where they first differ
/// and shows the bytes around it, escaped, without printing megabytes.
::testing::AssertionResult SameBytes(std::string_view expected, std::string_view actual);

/// Passes when `actual` is an exact prefix of `expected` (no hole, no changed
/// or reordered byte); else says where it first differs.
::testing::AssertionResult IsPrefixOf(std::string_view actual, std::string_view expected);

}  // namespace pbx::testing
