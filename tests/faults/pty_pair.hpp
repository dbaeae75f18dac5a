#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "child_process.hpp"

namespace pbx::testing {

/// Two linked pseudo-terminals made by socat, standing in for a serial cable:
/// the collector reads the `Port` end, the test plays the exchange on the
/// other. Both ends are raw and echo nothing; the pair carries what is
/// written with the system's back-pressure, so no byte is dropped between
/// them. Unplug ends socat (by its id), which hangs up the port's end; Plug
/// makes the pair again under the same names.
class PtyPair {
 public:
  /// Makes the pair, its ends the links `port` and `exchange`; a fatal
  /// failure (use under ASSERT_NO_FATAL_FAILURE through Plug) unless both
  /// exist within 5 s.
  PtyPair(std::filesystem::path port, std::filesystem::path exchange);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::filesystem::path& Port() const { return port_; }

  /// Starts socat and waits for its two links (false after 5 s).
  bool Plug();
  /// Ends socat with SIGKILL, as a cable pulled out ends the line: nothing
  /// is flushed, and the links stay behind, pointing at nothing.
  void Unplug();
  bool Plugged() const { return socat_ != nullptr; }

  /// Writes all of `bytes` on the exchange's end. Throws std::system_error.
  void Write(std::string_view bytes) const;

 private:
  std::filesystem::path port_;
  std::filesystem::path exchange_;
  std::unique_ptr<ChildProcess> socat_;
  int exchangeFd_ = -1;
};

}  // namespace pbx::testing
