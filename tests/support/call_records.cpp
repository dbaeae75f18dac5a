/*
 * Builds the call-record text that tests send and later check against. The fixed-length path is
 * layered: Records calls AppendRecord, which calls WriteRecord, which writes the head digit by
 * digit and copies the rest from a table built once. SequenceOf reads back the number that
 * WriteRecord put in the head. CallRecords and CallRecord format independent, more readable lines,
 * while Cleaned turns sent bytes into the expected output.
 */
#include "support/call_records.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>

namespace pbx::testing {
namespace {

constexpr std::size_t kHeadBytes = 17;  // "S" 3 digits "," "Q" 10 digits ","
constexpr std::size_t kBodyBytes = kLineBytes - kHeadBytes - 2;
constexpr int kBodyVariants = 8;
constexpr int kBodySiteClasses = 64;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#*";

using Body = std::array<char, kBodyBytes>;

// The body of a record only varies with a few bits of site and sequence: a
// table of them makes generation one copy and a handful of digits per line.
const std::array<Body, kBodyVariants * kBodySiteClasses>& Bodies() {
  static const auto table = [] {
    std::array<Body, kBodyVariants * kBodySiteClasses> bodies{};
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      for (std::size_t j = 0; j < kBodyBytes; ++j) {
        // The body is 81 bytes, with commas at offsets 9, 19 and so on to 79, and again at 80, so
        // every body ends in two commas.
        const bool fieldEnd = j % 10 == 9 || j + 1 == kBodyBytes;
        bodies[b][j] = fieldEnd ? ',' : kAlphabet[(j + 7 * b) % kAlphabet.size()];
      }
    }
    return bodies;
  }();
  return table;
}

// Fills from the right, padding with zeros and writing no terminator. Digits beyond `width` are
// dropped: 1234 in width 3 gives "234".
void WriteDigits(std::uint64_t value, char* out, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

// The numbers are not padded, so line length varies; 5 gives REC5 and EXT105. A `count` of zero or
// less gives an empty string.
std::string CallRecords(int site, int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text.append("S").append(std::to_string(site)).append(",REC").append(std::to_string(i));
    text.append(",20240131,093015,EXT").append(std::to_string(100 + i));
    text.append(",CO7,00:01:05,OUT\r\n");
  }
  return text;
}

std::string CallRecord(int site, std::int64_t sequence) {
  // Only the N field keeps the whole sequence; the others wrap. Sequence 61 gives minute 01,
  // EXT0061, TRUNK29 and 00440483059.
  char line[128];
  const int minute = static_cast<int>(sequence % 60);
  std::snprintf(line, sizeof line,
                "CALL,S%03d,N%09lld,2026-12-22,10:%02d:07,EXT%04d,TRUNK%02d,0044%07lld,DUR%05d\r\n",
                site, static_cast<long long>(sequence), minute, static_cast<int>(sequence % 9973),
                static_cast<int>(sequence % 32), static_cast<long long>(sequence * 7919 % 10000000),
                static_cast<int>(sequence % 3600));
  return line;
}

void WriteRecord(int site, std::uint64_t seq, char* out) {
  out[0] = 'S';
  WriteDigits(static_cast<std::uint64_t>(site), out + 1, 3);
  out[4] = ',';
  out[5] = 'Q';
  WriteDigits(seq, out + 6, 10);
  out[16] = ',';
  // The remainders keep the index inside the table: site 66 with sequence 9 reads entry 1 * 64 + 2
  // = 66.
  const auto& body = Bodies()[(seq % kBodyVariants) * kBodySiteClasses +
                              static_cast<unsigned>(site) % kBodySiteClasses];
  std::memcpy(out + kHeadBytes, body.data(), kBodyBytes);
  out[kLineBytes - 2] = '\r';
  out[kLineBytes - 1] = '\n';
}

void AppendRecord(std::string& out, int site, std::uint64_t seq) {
  std::array<char, kLineBytes> line;
  WriteRecord(site, seq, line.data());
  out.append(line.data(), line.size());
}

std::string Records(int site, std::uint64_t first, std::uint64_t count) {
  std::string text;
  text.reserve(count * kLineBytes);
  for (std::uint64_t seq = first; seq < first + count; ++seq)
    AppendRecord(text, site, seq);
  return text;
}

std::optional<std::uint64_t> SequenceOf(std::string_view record) {
  if (record.size() < kHeadBytes)
    return std::nullopt;
  std::uint64_t seq = 0;
  const auto digits = record.substr(6, 10);
  // Reading must stop exactly after the tenth digit, so a letter or space among them gives
  // nullopt. "0000000042" gives 42, and ten digits cannot overflow 64 bits.
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size())
    return std::nullopt;
  return seq;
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
  // A drawn space is skipped and drawn again, so the loop runs until `size` bytes are kept, not
  // `size` times.
  while (bytes.size() < size) {
    const int b = byte(generator);
    if (b != ' ')
      bytes += static_cast<char>(b);
  }
  return bytes;
}

}  // namespace pbx::testing
