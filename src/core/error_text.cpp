/*
 * Picks between the system's message and a text built from the error number, judging the message
 * by its wording.
 */
#include "core/error_text.hpp"

#include <string_view>

#include "core/text.hpp"

namespace pbx {

std::string ErrorText(const std::error_code& code) {
  std::string text = code.message();
  const std::string number = std::to_string(code.value());
  const std::string placeholder = std::string(code.category().name()) + " error";
  const bool unknown = std::string_view(text).starts_with("Unknown error") ||
                       std::string_view(text).starts_with("unknown error");
  // "Unknown error 1234" stays as it is, because it already shows its number.
  if (text.empty() || EqualIgnoringAsciiCase(text, placeholder) ||
      (unknown && text.find(number) == std::string::npos)) {
    return "system error " + number;
  }
  return text;
}

}  // namespace pbx
