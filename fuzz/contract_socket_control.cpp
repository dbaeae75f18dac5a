/*
 * Each call builds its log line first, then tests its arguments. A refused call is logged with a
 * mark and throws before any state changes; an accepted one is logged and then stored.
 */
#include "contract_socket_control.hpp"

#include "core/run_time_error.hpp"

namespace pbx::fuzz {

void ContractSocketControl::SetListenerPort(std::int32_t port) {
  SetPort("listener", port, listenerPort_);
}

void ContractSocketControl::SetUdpPort(std::int32_t port) {
  SetPort("udp", port, udpPort_);
}

void ContractSocketControl::SetPort(std::string_view socket, std::int32_t port,
                                    std::optional<std::int32_t>& slot) {
  const std::string call = "LocalPort " + std::string(socket) + " " + std::to_string(port);
  // The port arrives as 32 bits, so 65536 or -1 is refused as given, not wrapped into range.
  if (port < 0 || port > 65535) {
    log_.push_back(call + ": refused");
    throw RunTimeError(RunTimeError::kInvalidProperty, "Invalid port " + std::to_string(port));
  }
  log_.push_back(call);
  slot = port;
}

void ContractSocketControl::CreateElement(std::int16_t index) {
  const std::string call = "CreateElement " + std::to_string(index);
  if (index <= 0 || index > 999 || tags_.count(index) != 0) {
    log_.push_back(call + ": refused");
    throw RunTimeError(RunTimeError::kInvalidProperty,
                       "Cannot create socket element " + std::to_string(index));
  }
  log_.push_back(call);
  // The entry itself marks the element as made: SetTag needs it, and a second creation is refused.
  tags_[index] = "";
}

void ContractSocketControl::SetTag(std::int16_t index, std::string_view tag) {
  const std::string call = "SetTag " + std::to_string(index) + " \"" + std::string(tag) + "\"";
  // Looked up with find because operator[] would insert the missing element.
  const auto element = tags_.find(index);
  if (element == tags_.end()) {
    log_.push_back(call + ": refused");
    throw SubscriptOutOfRangeError();
  }
  log_.push_back(call);
  element->second = tag;
}

}  // namespace pbx::fuzz
