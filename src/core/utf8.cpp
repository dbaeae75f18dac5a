/*
 * Checks, cuts and writes UTF-8 byte by byte. Utf8SequenceAt holds the rules for a well-formed
 * sequence, and IsUtf8 steps through a text by the lengths it returns; Utf8CutBefore looks only at
 * continuation bits, and AppendUtf8 encodes a single code point.
 */
#include "core/utf8.hpp"

namespace pbx {

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size())
    return 0;
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80)
    return 1;
  // The length of the sequence and the range of its second byte, which
  // rules out overlong forms, surrogates and code points above U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 a second byte below A0 would encode less than U+0800, which fits two bytes; after
    // ED one above 9F would give a surrogate.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    // 80 to BF only continue a sequence, C0 and C1 could only begin overlong forms, and F5 to FF
    // lie beyond the range.
    return 0;
  }
  // `at` is below the size here, so the subtraction can't wrap.
  if (length > text.size() - at)
    return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high)
    return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80)
      return 0;
  }
  return length;
}

bool IsUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

std::size_t Utf8CutBefore(std::string_view text, std::size_t at) noexcept {
  // Continuation bytes have the top bits 10. In C3 A9 a cut at 1 moves back to 0.
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
    --at;
  return at;
}

void AppendUtf8(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace pbx
