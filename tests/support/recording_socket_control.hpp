#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "intake/socket_control.hpp"

namespace pbx::testing {

/// A socket control that records every call in order and refuses what the real
/// one refuses: a port outside 0 to 65535, creating element 0, a negative one,
/// one above 999 or one that exists, and tagging an element that does not exist.
/// A refused call is recorded too, then throws RunTimeError.
class RecordingSocketControl final : public SocketControl {
 public:
  /// Records into `journal`, which may be shared with other recorders.
  explicit RecordingSocketControl(std::vector<std::string>& journal) : journal_(journal) {}

  void SetListenerPort(std::int32_t port) override;
  void SetUdpPort(std::int32_t port) override;
  void CreateElement(std::int16_t index) override;
  void SetTag(std::int16_t index, std::string_view tag) override;

  /// The elements of `sockets`: 0, the listener, from the start.
  std::set<std::int16_t> elements{0};
  /// Each element's `Tag`; the listener's is "0".
  std::map<std::int16_t, std::string> tags{{0, "0"}};

 private:
  std::vector<std::string>& journal_;
};

}  // namespace pbx::testing
