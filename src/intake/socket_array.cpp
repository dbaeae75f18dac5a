#include "intake/socket_array.hpp"

#include <string>

#include "core/run_time_error.hpp"

namespace pbx {
namespace {

RunTimeError ElementError(std::int16_t index, std::string_view what) {
  return RunTimeError(RunTimeError::kSubscriptOutOfRange,
                      "Socket element " + std::to_string(index) + std::string(what));
}

}  // namespace

SocketArray::SocketArray(asio::io_context& io, SocketEvents& events)
    : io_(io), events_(events), listener_(io, events) {}

void SocketArray::CreateElement(std::int16_t index) {
  if (index == 0) {
    throw ElementError(index, " is the listener; a TCP site needs a number from 1 to 999");
  }
  if (index < 0 || index > kLastElement) {
    throw ElementError(index, " is out of range; a TCP site needs a number from 1 to 999");
  }
  auto& slot = elements_[static_cast<std::size_t>(index)];
  if (slot)
    throw ElementError(index, " exists already");
  slot = std::make_unique<SiteSocket>(io_, index, events_);
}

void SocketArray::RemoveElement(std::int16_t index) {
  if (index == 0)
    throw ElementError(index, " is the listener and is never removed");
  if (index < 0 || index > kLastElement)
    throw ElementError(index, " is out of range; a TCP site needs a number from 1 to 999");
  auto& slot = elements_[static_cast<std::size_t>(index)];
  if (!slot)
    return;
  // Closed before it goes: its completions find their generation gone.
  slot->Close();
  slot.reset();
}

void SocketArray::SetTag(std::int16_t index, std::string_view tag) {
  if (index == 0) {
    listener_.SetTag(tag);
    return;
  }
  SiteElement(index).SetTag(tag);
}

SiteSocket& SocketArray::SiteElement(std::int16_t index) {
  if (index == 0) {
    throw ElementError(index, " is the listener and takes no site's connection");
  }
  // The order matters: the bounds tests short-circuit, so neither 1000 nor -1, which the cast
  // would make a huge index, reaches the array.
  if (index < 0 || index > kLastElement || !elements_[static_cast<std::size_t>(index)]) {
    throw ElementError(index, " does not exist");
  }
  return *elements_[static_cast<std::size_t>(index)];
}

}  // namespace pbx
