/*
 * Builds the names of capture files and takes them apart again, keeping no state between calls.
 * CaptureFileName joins its parts unchecked, while ParseCaptureName tests the whole shape and
 * returns views, so the characters of the name must outlive the CaptureName. OpeningOrder works on
 * those views as text and never converts them to numbers. SiteOfName reads on its own, by looser
 * rules: a four-digit site passes ParseCaptureName but gives nothing there.
 */
#include "capture/capture_name.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/clock.hpp"

namespace pbx {
namespace {

constexpr std::size_t kStampLength = 14;
constexpr std::size_t kSuffixLength = 5;
// The forwarder reads at most this many characters as the site number.
constexpr std::size_t kMostSiteCharacters = 3;

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool IsUpperHex(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F');
}

constexpr bool IsWordCharacter(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

template <typename Test>
bool AllOf(std::string_view part, Test test) {
  return std::all_of(part.begin(), part.end(), test);
}

// A number of any length written in digits, without its leading zeros.
std::string_view Significant(std::string_view digits) {
  // All zeros give an empty view, so "0" and "000" count as the same number.
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

}  // namespace

std::string SuffixText(std::uint32_t value) {
  char hex[16];
  // The mask caps the text at five digits and the format pads it to five: 0x123456 gives "23456".
  const int length = std::snprintf(hex, sizeof hex, "%05X", value & kLastSuffix);
  return std::string(hex, static_cast<std::size_t>(length));
}

std::optional<std::uint32_t> SuffixValue(std::string_view suffix) noexcept {
  // This test comes first so that from_chars below cannot fail or overflow; it also refuses
  // lower-case digits, which from_chars would take.
  if (suffix.size() != kSuffixLength || !AllOf(suffix, IsUpperHex))
    return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(suffix.data(), suffix.data() + suffix.size(), value, 16);
  return value;
}

std::string CaptureStamp(const platform::LocalDateTime& t) {
  char text[80];
  const int length = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month,
                                   t.day, t.hour, t.minute, t.second);
  return std::string(text, static_cast<std::size_t>(length));
}

std::string CaptureFileName(std::int32_t site, const platform::LocalDateTime& opened,
                            std::string_view suffix, std::string_view extension) {
  std::string name = std::to_string(site);
  name += '_';
  name += CaptureStamp(opened);
  name += suffix;
  name += extension;
  return name;
}

std::optional<CaptureName> ParseCaptureName(std::string_view name) noexcept {
  const std::size_t underscore = name.find('_');
  // AllOf holds for an empty part, so a name starting with "_" needs its own test.
  if (underscore == 0 || underscore == std::string_view::npos ||
      !AllOf(name.substr(0, underscore), IsDigit))
    return std::nullopt;
  const std::string_view rest = name.substr(underscore + 1);
  constexpr std::size_t kDot = kStampLength + kSuffixLength;
  // The length goes first: 19 characters, a dot and at least one more make 21, and on a shorter
  // text rest[kDot] would read past the end.
  if (rest.size() < kDot + 2 || !AllOf(rest.substr(0, kStampLength), IsDigit) ||
      !AllOf(rest.substr(kStampLength, kSuffixLength), IsUpperHex) || rest[kDot] != '.' ||
      !AllOf(rest.substr(kDot + 1), IsWordCharacter))
    return std::nullopt;
  return CaptureName{name.substr(0, underscore), rest.substr(0, kStampLength),
                     rest.substr(kStampLength, kSuffixLength), rest.substr(kDot)};
}

bool IsCaptureExtension(std::string_view extension) noexcept {
  return extension == kOpenExtension || extension == kFinishedExtension;
}

std::optional<std::int32_t> SiteOfName(std::string_view base) noexcept {
  const auto underscore = base.find('_');
  if (underscore == 0 || underscore == std::string_view::npos || underscore > kMostSiteCharacters)
    return std::nullopt;
  std::int32_t site = 0;
  const char* end = base.data() + underscore;
  // Stopping early means a character that is no part of the number: "1a_" gives nothing. Three
  // characters cannot overflow the result.
  if (std::from_chars(base.data(), end, site).ptr != end)
    return std::nullopt;
  return site;
}

std::weak_ordering OpeningOrder(const CaptureName& a, const CaptureName& b) noexcept {
  const std::string_view siteA = Significant(a.site);
  const std::string_view siteB = Significant(b.site);
  // Without leading zeros the longer number is the larger, so "9" sorts before "012" and no site
  // is too long to compare.
  if (siteA.size() != siteB.size())
    return siteA.size() <=> siteB.size();
  if (const auto site = siteA.compare(siteB); site != 0)
    return site <=> 0;
  // Both stamps have 14 digits, year first, so text order is time order.
  if (const auto stamp = a.stamp.compare(b.stamp); stamp != 0)
    return stamp <=> 0;
  // Five upper-case hexadecimal digits each: their text sorts as their value.
  return a.suffix.compare(b.suffix) <=> 0;
}

}  // namespace pbx
