#pragma once

#include <string>
#include <system_error>

namespace pbx {

/// The text of `code` for an entry: the system's own message, or "system error
/// <number>" where the system has none (an empty message, a category's
/// placeholder such as Asio's "asio.system error" on Windows, or an "Unknown
/// error" without the number), so that an entry always says which error it was.
/// Throws only std::bad_alloc.
std::string ErrorText(const std::error_code& code);

}  // namespace pbx
