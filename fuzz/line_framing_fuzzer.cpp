// The line scanner on any bytes, split anywhere: the first byte chooses where
// the rest is cut in two and whether A to Z are lower-cased. The text written
// is the same however it is cut, holds no NUL, and every record end reported
// lies where the whole text has one: after an LF, or after a CR that no LF
// follows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/line_framing.hpp"
#include "check.hpp"

namespace pbx::fuzz {
namespace {

bool IsRecordEnd(std::string_view written, std::size_t at) {
  if (at == 0 || at > written.size())
    return false;
  const char last = written[at - 1];
  return last == '\n' || (last == '\r' && (at == written.size() || written[at] != '\n'));
}

}  // namespace
}  // namespace pbx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pbx::fuzz;
  if (size == 0)
    return 0;
  const bool lowercase = (data[0] & 0x80) != 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = stream.empty() ? 0 : (data[0] & 0x7F) % (stream.size() + 1);

  pbx::LineScanner whole;
  std::string once;
  whole.Scan(stream, lowercase, once);

  pbx::LineScanner parts;
  std::string twice;
  const pbx::LineScanEnds first = parts.Scan(stream.substr(0, cut), lowercase, twice);
  const std::size_t base = twice.size();
  const pbx::LineScanEnds second = parts.Scan(stream.substr(cut), lowercase, twice);

  const auto describe = [&](std::string_view what) {
    return [=, &twice] {
      return std::string(what) + " for \"" + Printable(stream) + "\" cut at " +
             std::to_string(cut) + ", written \"" + Printable(twice) + "\"";
    };
  };
  Check(twice == once, describe("the cut changes the text"));
  Check(once.find('\0') == std::string::npos, describe("a NUL is left"));
  Check(whole.AtRecordEnd() == parts.AtRecordEnd(), describe("the cut changes the state"));
  for (const auto& end : {first.first, first.last})
    Check(!end || IsRecordEnd(twice, *end), describe("an end inside a record, first part"));
  for (const auto& end : {second.first, second.last}) {
    // At the very start of the second part an end is the first part's CR.
    Check(!end || IsRecordEnd(twice, base + *end), describe("an end inside a record"));
  }
  return 0;
}
