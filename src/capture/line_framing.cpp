#include "capture/line_framing.hpp"

namespace pbx {
namespace {

char LowerByte(char c, bool lowercase) {
  return lowercase && c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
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
  for (const char c : chunk) {
    if (c == '\0') {
      // A NUL that ends record text is that record's end; any other is padding.
      if (state_ == State::kInRecord) {
        out += "\r\n";
        state_ = State::kBetween;
        ended();
      }
      continue;
    }
    if (state_ == State::kAfterCr) {
      state_ = State::kBetween;
      if (c == '\n') {
        out += c;
        ended();
        continue;
      }
      // The CR alone ended its record, just before this byte.
      ended();
    }
    if (c == '\r') {
      out += c;
      state_ = State::kAfterCr;
    } else if (c == '\n') {
      out += c;
      state_ = State::kBetween;
      ended();
    } else {
      out += LowerByte(c, lowercase);
      state_ = State::kInRecord;
    }
  }
  return ends;
}

}  // namespace pbx
