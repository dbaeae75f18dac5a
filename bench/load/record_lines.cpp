/*
 * Builds the load generator's lines from a fixed template whose number fields and letters are
 * overwritten from the site and record number alone, so a checker can regenerate exactly what a
 * sender sent.
 */
#include "record_lines.hpp"

#include <array>

namespace pbx::load {
namespace {

// Writes `value` as `width` decimal digits ending just before `end`.
void Digits(char* end, int width, std::uint64_t value) {
  // Filled from the last digit backwards; digits beyond the width fall away: with a width of 3, 42
  // gives 042 and 1234 gives 234.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void AppendRecord(std::string& out, int site, std::uint64_t seq) {
  // S123,0000000042,20240131,093015,EXT0042,CO07,DUR00123,CLI000000004242,AB...Z\r\n
  static constexpr char kTemplate[] =
      "S000,0000000000,20240131,000000,EXT0000,CO00,DUR00000,CLI000000000000,"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZAB\r\n";
  static_assert(sizeof(kTemplate) - 1 == kLineBytes);
  std::array<char, kLineBytes> line{};
  std::copy(kTemplate, kTemplate + kLineBytes, line.begin());
  char* p = line.data();
  // Each offset is the index of the comma after its field, because Digits fills backwards from
  // there: p + 4 ends S000.
  Digits(p + 4, 3, static_cast<std::uint64_t>(site));
  Digits(p + 15, 10, seq);
  Digits(p + 31, 6, seq % 86400);
  Digits(p + 39, 4, seq % 10000);
  Digits(p + 44, 2, seq % 100);
  Digits(p + 53, 5, seq % 100000);
  Digits(p + 69, 12, seq * 7919);
  // Vary the capitals so a shifted or doubled line cannot pass for another.
  for (int i = 70; i < 98; ++i)
    line[i] = static_cast<char>('A' + (seq + i) % 26);
  out.append(line.data(), line.size());
}

std::string Records(int site, std::uint64_t first, std::uint64_t count) {
  std::string text;
  text.reserve(count * kLineBytes);
  for (std::uint64_t seq = first; seq < first + count; ++seq)
    AppendRecord(text, site, seq);
  return text;
}

}  // namespace pbx::load
