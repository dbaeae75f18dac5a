#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include "core/utf8.hpp"

namespace pbx::platform::windows {
namespace {

// The conversion calls take int lengths; longer texts are converted in parts
// cut where no character can be split (UTF-8 lead byte, non-low surrogate).
constexpr std::size_t kPart = 1 << 28;

std::size_t Cut(std::string_view text, std::size_t at) {
  return Utf8CutBefore(text, at);
}

std::size_t Cut(std::wstring_view text, std::size_t at) {
  // Reads text[at], so `at` must be below the size. With a surrogate pair at 9 and 10, a cut at 10
  // moves back to 9 and the pair opens the next part.
  if (at > 0 && text[at] >= 0xDC00 && text[at] <= 0xDFFF)
    --at;
  return at;
}

void AppendWide(std::wstring& out, std::string_view part) {
  const int length = static_cast<int>(part.size());
  // The first call only measures; given an explicit length, it counts no terminating null.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, part.data(), length, nullptr, 0);
  if (needed <= 0)
    return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(needed));
  MultiByteToWideChar(CP_UTF8, 0, part.data(), length, out.data() + start, needed);
}

void AppendNarrow(std::string& out, std::wstring_view part) {
  const int length = static_cast<int>(part.size());
  // A UTF-16 unit gives at most 3 bytes, so a full part needs at most 805,306,368, which fits an
  // int.
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, part.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0)
    return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(needed));
  WideCharToMultiByte(CP_UTF8, 0, part.data(), length, out.data() + start, needed, nullptr,
                      nullptr);
}

}  // namespace

std::wstring Widen(std::string_view text) {
  std::wstring out;
  while (!text.empty()) {
    std::size_t take = text.size() <= kPart ? text.size() : Cut(text, kPart);
    // Taking 0 would remove nothing, and the loop would never end.
    if (take == 0)
      take = kPart;
    AppendWide(out, text.substr(0, take));
    text.remove_prefix(take);
  }
  return out;
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t take = text.size() <= kPart ? text.size() : Cut(text, kPart);
    if (take == 0)
      take = kPart;
    AppendNarrow(out, text.substr(0, take));
    text.remove_prefix(take);
  }
  return out;
}

}  // namespace pbx::platform::windows
