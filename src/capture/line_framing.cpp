#include "capture/line_framing.hpp"

#include <cstdint>
#include <cstring>

namespace pbx {
namespace {

bool IsFramingByte(char c) {
  return c == '\0' || c == '\r' || c == '\n';
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of `word` is 0 (the usual test: a borrow reaches the high
// bit only from a zero byte, or from a byte above one that was).
bool HasZeroByte(std::uint64_t word) {
  return ((word - kOnes) & ~word & kHighs) != 0;
}

// The first index from `from` on whose byte is NUL, CR or LF; `size` when none
// is. Eight bytes are tested at a time.
std::size_t NextFramingByte(std::string_view text, std::size_t from) {
  const std::size_t size = text.size();
  while (from + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + from, 8);
    if (HasZeroByte(word) || HasZeroByte(word ^ (kOnes * '\r')) ||
        HasZeroByte(word ^ (kOnes * '\n'))) {
      break;
    }
    from += 8;
  }
  while (from < size && !IsFramingByte(text[from]))
    ++from;
  return from;
}

void LowerInPlace(char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    text[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
}

}  // namespace

LineScanEnds LineScanner::Scan(std::string_view chunk, bool lowercase, std::string& out) {
  const std::size_t base = out.size();
  out.reserve(base + chunk.size() + 2);
  LineScanEnds ends;
  const auto ended = [&] {
    const std::size_t at = out.size() - base;
    if (!ends.first)
      ends.first = at;
    ends.last = at;
  };
  const std::size_t size = chunk.size();
  for (std::size_t i = 0; i < size;) {
    // Record text comes in runs, copied (and lower-cased) a run at a time: the
    // bytes that decide anything are rare.
    const std::size_t j = NextFramingByte(chunk, i);
    if (j > i) {
      if (state_ == State::kAfterCr)
        ended();  // the CR alone ended its record, just before this text
      const std::size_t from = out.size();
      out.append(chunk.substr(i, j - i));
      if (lowercase)
        LowerInPlace(out.data() + from, j - i);
      state_ = State::kInRecord;
      i = j;
      continue;
    }
    const char c = chunk[i++];
    if (c == '\0') {
      // A NUL that ends record text is that record's end; any other is padding.
      if (state_ == State::kInRecord) {
        out += "\r\n";
        state_ = State::kBetween;
        ended();
      }
      continue;
    }
    if (state_ == State::kCrEnded) {
      state_ = State::kBetween;
      // The CR's second half: its record ended with the file before.
      if (c == '\n')
        continue;
    } else if (state_ == State::kAfterCr) {
      state_ = State::kBetween;
      if (c == '\n') {
        out += c;
        ended();
        continue;
      }
      ended();  // the CR alone ended its record, just before this CR
    }
    out += c;
    if (c == '\r') {
      state_ = State::kAfterCr;
    } else {
      state_ = State::kBetween;
      ended();
    }
  }
  return ends;
}

}  // namespace pbx
