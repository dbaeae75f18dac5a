#pragma once

#include <chrono>
#include <functional>

#include <asio/io_context.hpp>

namespace pbx::testing {

/// Runs `io` in steps of 5 ms, restarting it whenever it ran out of work,
/// until `done` holds or `limit` has passed; returns `done()` as last seen.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pbx::testing
