#pragma once

#include <string>
#include <string_view>

namespace pbx::fuzz {

/// Ends the run with `what` on stderr when `ok` is false; libFuzzer then keeps
/// the input that did it.
void Check(bool ok, std::string_view what);

/// Ends the run with `what` on stderr.
[[noreturn]] void Fail(std::string_view what);

/// `text` with every byte outside printable ASCII escaped (\xNN), for messages.
std::string Printable(std::string_view text);

}  // namespace pbx::fuzz
