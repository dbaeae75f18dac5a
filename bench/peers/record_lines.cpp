/*
 * Builds the fixed-length records of the load from nothing but site and sequence number, and reads
 * the number back out of a record. WriteRecord puts together a head of digits, a body copied from
 * a table and the line end; that table is the only thing kept between calls. SiteAddress and
 * SiteOfAddress are two directions of one mapping, so a change to one needs the matching change in
 * the other.
 */
#include "record_lines.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace pbx::peers {
namespace {

constexpr int kSitesPerOctet = 250;
constexpr std::size_t kHeadBytes = 17;  // "S" 3 digits "," "Q" 10 digits ","
// The 2 stands for CR LF: 100 - 17 - 2 leaves 81 bytes.
constexpr std::size_t kBodyBytes = kLineBytes - kHeadBytes - 2;
constexpr int kBodyVariants = 8;
constexpr int kBodySiteClasses = 64;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#*";

using Body = std::array<char, kBodyBytes>;

// The body of a record only varies with a few bits of site and sequence: a
// table of them makes generation one copy and a handful of digits per line.
const std::array<Body, kBodyVariants * kBodySiteClasses>& Bodies() {
  // Built on the first call; C++ lets one thread run this initialiser while others wait for it.
  static const auto table = [] {
    std::array<Body, kBodyVariants * kBodySiteClasses> bodies{};
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      for (std::size_t j = 0; j < kBodyBytes; ++j) {
        // Commas fall on bytes 9, 19 and so on to 79, and on the last byte, 80. Between them the
        // text runs through the alphabet, starting 7 characters further for each b: body 0 begins
        // with A, body 1 with H.
        const bool fieldEnd = j % 10 == 9 || j + 1 == kBodyBytes;
        bodies[b][j] = fieldEnd ? ',' : kAlphabet[(j + 7 * b) % kAlphabet.size()];
      }
    }
    return bodies;
  }();
  return table;
}

// Fills from the right with leading zeros and drops digits that do not fit: in width 3, 42 becomes
// 042 and 1234 becomes 234.
void WriteDigits(std::uint64_t value, char* out, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string SiteAddress(int site) {
  // Counting from 0 makes quotient and remainder the two octets: site 250 has index 249 and gets
  // 127.0.0.251.
  const int index = site - 1;
  return "127.0." + std::to_string(index / kSitesPerOctet) + "." +
         std::to_string(index % kSitesPerOctet + 2);
}

std::optional<int> SiteOfAddress(std::string_view address) {
  constexpr std::string_view prefix = "127.0.";
  if (!address.starts_with(prefix))
    return std::nullopt;
  address.remove_prefix(prefix.size());
  const auto dot = address.find('.');
  if (dot == std::string_view::npos)
    return std::nullopt;
  int third = 0;
  int fourth = 0;
  const auto a = std::from_chars(address.data(), address.data() + dot, third);
  const auto b = std::from_chars(address.data() + dot + 1, address.data() + address.size(), fourth);
  if (a.ec != std::errc{} || a.ptr != address.data() + dot || b.ec != std::errc{} ||
      b.ptr != address.data() + address.size() || fourth < 2 || fourth >= kSitesPerOctet + 2)
    return std::nullopt;
  return third * kSitesPerOctet + fourth - 2 + 1;
}

void WriteRecord(int site, std::uint64_t seq, char* out) {
  out[0] = 'S';
  WriteDigits(static_cast<std::uint64_t>(site), out + 1, 3);
  out[4] = ',';
  out[5] = 'Q';
  WriteDigits(seq, out + 6, 10);
  out[16] = ',';
  // The largest index is 7 * 64 + 63 = 511, the last entry of the table.
  const auto& body = Bodies()[(seq % kBodyVariants) * kBodySiteClasses +
                              static_cast<unsigned>(site) % kBodySiteClasses];
  std::memcpy(out + kHeadBytes, body.data(), kBodyBytes);
  out[kLineBytes - 2] = '\r';
  out[kLineBytes - 1] = '\n';
}

std::optional<std::uint64_t> SequenceOf(std::string_view record) {
  if (record.size() < kHeadBytes)
    return std::nullopt;
  std::uint64_t seq = 0;
  const auto digits = record.substr(6, 10);
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  // All ten characters must be digits; the rest of the record is not looked at here.
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size())
    return std::nullopt;
  return seq;
}

void LowerAscii(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c >= 'A' && c <= 'Z')
      data[i] = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace pbx::peers
