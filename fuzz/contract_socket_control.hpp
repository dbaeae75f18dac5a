#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "call_log.hpp"
#include "config/socket_control.hpp"

namespace pbx::fuzz {

/// Socket objects that do what the SocketControl contract says and no more:
/// they refuse, with a RunTimeError, exactly the calls the contract refuses
/// (a port outside 0 to 65535, element 0, a negative element or one above 999,
/// an element made twice, a tag for a missing element) and take every other.
/// Every call, taken or refused, goes to the log.
class ContractSocketControl final : public SocketControl {
 public:
  /// `log` outlives this object.
  explicit ContractSocketControl(CallLog& log) : log_(log) {}

  void SetListenerPort(std::int32_t port) override;
  void SetUdpPort(std::int32_t port) override;
  void CreateElement(std::int16_t index) override;
  void SetTag(std::int16_t index, std::string_view tag) override;

 private:
  void SetPort(std::string_view socket, std::int32_t port, std::optional<std::int32_t>& slot);

  CallLog& log_;
  std::optional<std::int32_t> listenerPort_;
  std::optional<std::int32_t> udpPort_;
  std::map<std::int16_t, std::string> tags_;  // the elements made, with their tag
};

}  // namespace pbx::fuzz
