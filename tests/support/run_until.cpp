/*
 * Drives an asio context on the calling thread until a condition holds or time runs out.
 */
#include "support/run_until.hpp"

namespace pbx::testing {

bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    // A stopped context would run no further handlers without this.
    if (io.stopped())
      io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pbx::testing
