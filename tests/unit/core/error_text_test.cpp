#include "core/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pbx {
namespace {

// A category whose every message is the one text it was made with, as a
// system without a text for a number gives it.
class FixedTextCategory final : public std::error_category {
 public:
  explicit FixedTextCategory(std::string text) : text_(std::move(text)) {}
  const char* name() const noexcept override { return "asio.system"; }
  std::string message(int) const override { return text_; }

 private:
  std::string text_;
};

struct TextCase {
  const char* message;
  int number;
  std::string expected;
};

TEST(ErrorText, GivesTheNumberWhereTheSystemHasNoText) {
  const TextCase cases[] = {
      // No text, or a placeholder: the number instead.
      {"", 10048, "system error 10048"},
      {"asio.system error", 10048, "system error 10048"},
      {"ASIO.SYSTEM ERROR", 10048, "system error 10048"},
      {"Unknown error", 10048, "system error 10048"},
      {"unknown error", 7, "system error 7"},
      // A text of its own, or one that carries the number, stays.
      {"Unknown error 10048", 10048, "Unknown error 10048"},
      {"Only one usage of each socket address is normally permitted.", 10048,
       "Only one usage of each socket address is normally permitted."},
  };
  for (const auto& c : cases) {
    const FixedTextCategory category(c.message);
    EXPECT_EQ(ErrorText(std::error_code(c.number, category)), c.expected)
        << "message=\"" << c.message << "\"";
  }
}

TEST(ErrorText, KeepsTheSystemsOwnText) {
  EXPECT_EQ(ErrorText(std::error_code(EADDRINUSE, std::system_category())),
            std::system_category().message(EADDRINUSE));
  EXPECT_EQ(ErrorText(std::make_error_code(std::errc::connection_refused)),
            std::generic_category().message(ECONNREFUSED));
}

}  // namespace
}  // namespace pbx
