// The cleaning of a received chunk, on any bytes: the result holds no NUL, no
// space at either end and no upper-case A to Z, equals a plain reading of the
// rule (drop NULs, trim spaces, lower-case A to Z) and is cleaned already.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/chunk_cleaning.hpp"
#include "check.hpp"
#include "support/cleaning_rule.hpp"

namespace pbx::fuzz {
namespace {

// The message of a failed check, made only when one fails.
auto Describe(std::string_view what, std::string_view chunk, std::string_view cleaned) {
  return [=] {
    return std::string(what) + " for chunk \"" + Printable(chunk) + "\", cleaned \"" +
           Printable(cleaned) + "\"";
  };
}

}  // namespace
}  // namespace pbx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pbx::fuzz;
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  std::string cleaned(chunk);
  pbx::CleanChunk(cleaned);

  Check(cleaned.find('\0') == std::string::npos, Describe("a NUL is left", chunk, cleaned));
  Check(cleaned.empty() || (cleaned.front() != ' ' && cleaned.back() != ' '),
        Describe("a space is left at an end", chunk, cleaned));
  Check(std::none_of(cleaned.begin(), cleaned.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
        Describe("an upper-case letter is left", chunk, cleaned));
  Check(cleaned == pbx::testing::CleanedByTheRule(chunk),
        Describe("differs from the rule", chunk, cleaned));

  std::string again = cleaned;
  pbx::CleanChunk(again);
  Check(again == cleaned, Describe("cleaning twice changes the text", chunk, cleaned));
  return 0;
}
