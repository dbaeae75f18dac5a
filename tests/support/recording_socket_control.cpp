/*
 * Stands in for the real socket control by writing each call to the shared journal and then
 * applying the refusals. Elements and tags change only when a call is accepted, and an element
 * must be created before it can be tagged.
 */
#include "support/recording_socket_control.hpp"

#include "core/run_time_error.hpp"

namespace pbx::testing {
namespace {

constexpr std::int32_t kAlreadyLoaded = 360;

void CheckPort(std::int32_t port) {
  if (port < 0 || port > 65535) {
    throw RunTimeError(RunTimeError::kInvalidProperty, "Invalid port " + std::to_string(port));
  }
}

}  // namespace

void RecordingSocketControl::SetListenerPort(std::int32_t port) {
  // Journalled before the check, so a refused port still leaves its line.
  journal_.push_back("SetListenerPort " + std::to_string(port));
  CheckPort(port);
}

void RecordingSocketControl::SetUdpPort(std::int32_t port) {
  journal_.push_back("SetUdpPort " + std::to_string(port));
  CheckPort(port);
}

void RecordingSocketControl::CreateElement(std::int16_t index) {
  journal_.push_back("CreateElement " + std::to_string(index));
  if (index <= 0 || index > 999) {
    throw RunTimeError(RunTimeError::kSubscriptOutOfRange,
                       "No site socket " + std::to_string(index) + " can be created");
  }
  // The insert reports false for an index already present, which covers element 0's neighbours
  // created earlier; the set is then unchanged.
  if (!elements.insert(index).second) {
    throw RunTimeError(kAlreadyLoaded, "Site socket " + std::to_string(index) + " exists already");
  }
}

void RecordingSocketControl::SetTag(std::int16_t index, std::string_view tag) {
  journal_.push_back("SetTag " + std::to_string(index) + " " + std::string(tag));
  if (!elements.contains(index)) {
    throw RunTimeError(RunTimeError::kSubscriptOutOfRange,
                       "No socket element " + std::to_string(index));
  }
  // Tagging again replaces the earlier tag.
  tags[index] = std::string(tag);
}

}  // namespace pbx::testing
