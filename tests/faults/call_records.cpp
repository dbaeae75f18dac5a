/*
 * Makes the bytes that test sites send and judges what the collector made of them. CallRecord and
 * BytesWithoutSpaces build input that repeats for the same arguments, and Cleaned turns sent bytes
 * into the expected ones. SameBytes and IsPrefixOf compare, and on a mismatch show a short escaped
 * window around the first difference.
 */
#include "call_records.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

namespace pbx::testing {
namespace {

// The space and the backslash are escaped too, so CR LF shows as \x0d\x0a. Reading bytes as
// unsigned char keeps those above 127 from turning negative and printing as more than two hex
// digits.
std::string Escaped(std::string_view bytes) {
  std::string text;
  for (const unsigned char c : bytes) {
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

// Shows up to 24 bytes before `at` and 24 from it on: 100 gives bytes 76 to 123, 10 starts at 0.
// `at` may equal the size, but not exceed it.
std::string Around(std::string_view bytes, std::size_t at) {
  const std::size_t from = at < 24 ? 0 : at - 24;
  std::string text = "\"";
  text.append(Escaped(bytes.substr(from, 48))).append("\" (from byte ");
  text.append(std::to_string(from)).append(")");
  return text;
}

// Stops at the end of the shorter text, so if one is a prefix of the other the result is the
// shorter length.
std::size_t CommonPrefix(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(ia - a.begin());
}

}  // namespace

std::string CallRecord(int site, std::int64_t sequence) {
  char line[128];
  const int minute = static_cast<int>(sequence % 60);
  // The padded sequence number makes lines unique. With a site below 1000 and a sequence from 0 to
  // 999999999 a line is 79 bytes, well within the buffer.
  std::snprintf(line, sizeof line,
                "CALL,S%03d,N%09lld,2026-12-22,10:%02d:07,EXT%04d,TRUNK%02d,0044%07lld,DUR%05d\r\n",
                site, static_cast<long long>(sequence), minute, static_cast<int>(sequence % 9973),
                static_cast<int>(sequence % 32), static_cast<long long>(sequence * 7919 % 10000000),
                static_cast<int>(sequence % 3600));
  return line;
}

std::string Cleaned(std::string_view sent) {
  std::string cleaned;
  cleaned.reserve(sent.size());
  for (const char c : sent) {
    if (c == '\0')
      continue;
    cleaned += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return cleaned;
}

std::string BytesWithoutSpaces(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes;
  bytes.reserve(size);
  // Counts only the bytes kept, so a drawn space is replaced by another draw and the size comes
  // out exact.
  while (bytes.size() < size) {
    const int b = byte(generator);
    if (b != ' ')
      bytes += static_cast<char>(b);
  }
  return bytes;
}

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
  if (expected.starts_with(actual))
    return ::testing::AssertionSuccess();
  const std::size_t at = CommonPrefix(expected, actual);
  return ::testing::AssertionFailure()
         << actual.size() << " bytes are not a prefix of the " << expected.size()
         << " expected; first difference at byte " << at << ": expected " << Around(expected, at)
         << ", got " << Around(actual, at);
}

}  // namespace pbx::testing
