/*
 * Compares byte strings and, when they differ, reports the first differing offset with a readable
 * excerpt from both sides. CommonPrefix finds the offset, and Around cuts and escapes the text
 * near it.
 */
#include "support/same_bytes.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace pbx::testing {
namespace {

std::string Escaped(std::string_view bytes) {
  std::string text;
  for (const unsigned char c : bytes) {
    // Spaces and backslashes are escaped too, so a space shows as \x20 and a printed \x is always
    // an escape.
    if (c >= 0x21 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    }
  }
  return text;
}

std::string Around(std::string_view bytes, std::size_t at) {
  // Starts up to 24 bytes before the difference: offset 100 shows bytes 76 to 123. Near the start
  // it begins at 0, avoiding unsigned wrap-around.
  const std::size_t from = at < 24 ? 0 : at - 24;
  std::string text = "\"";
  text.append(Escaped(bytes.substr(from, 48))).append("\" (from byte ");
  text.append(std::to_string(from)).append(")");
  return text;
}

std::size_t CommonPrefix(std::string_view a, std::string_view b) {
  // Given both ends, mismatch stops at the shorter string, so "ab" against "abc" gives 2.
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(ia - a.begin());
}

}  // namespace

::testing::AssertionResult SameBytes(std::string_view expected, std::string_view actual) {
  if (expected == actual)
    return ::testing::AssertionSuccess();
  const std::size_t at = CommonPrefix(expected, actual);
  return ::testing::AssertionFailure()
         << "expected " << expected.size() << " bytes, got " << actual.size()
         << "; first difference at byte " << at << ": expected " << Around(expected, at) << ", got "
         << Around(actual, at);
}

::testing::AssertionResult IsPrefixOf(std::string_view actual, std::string_view expected) {
  // An empty `actual` passes, being a prefix of anything.
  if (expected.starts_with(actual))
    return ::testing::AssertionSuccess();
  const std::size_t at = CommonPrefix(expected, actual);
  return ::testing::AssertionFailure()
         << actual.size() << " bytes are not a prefix of the " << expected.size()
         << " expected; first difference at byte " << at << ": expected " << Around(expected, at)
         << ", got " << Around(actual, at);
}

}  // namespace pbx::testing
