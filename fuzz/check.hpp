#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace pbx::fuzz {

/// Ends the run with `what` on stderr when `ok` is false; libFuzzer then keeps
/// the input that did it.
void Check(bool ok, std::string_view what);

/// Ends the run with `what` on stderr.
[[noreturn]] void Fail(std::string_view what);

/// As Check, with the message made by `describe` only when `ok` is false: the
/// checks run for every input, the messages almost never.
template <std::invocable Describe>
void Check(bool ok, Describe&& describe) {
  if (!ok)
    Fail(describe());
}

/// `text` with every byte outside printable ASCII escaped (\xNN), for messages.
std::string Printable(std::string_view text);

}  // namespace pbx::fuzz
