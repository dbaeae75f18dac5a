/*
 * Queries over the recorded entries, which return copies in the order written, and the builder of
 * an expected error entry.
 */
#include "support/recording_event_log.hpp"

namespace pbx::testing {

std::vector<std::string> RecordingEventLog::messages() const {
  std::vector<std::string> messages;
  for (const auto& e : entries)
    messages.push_back(e.message);
  return messages;
}

std::vector<LoggedEntry> RecordingEventLog::StartingWith(std::string_view prefix) const {
  std::vector<LoggedEntry> found;
  for (const auto& e : entries) {
    if (std::string_view(e.message).starts_with(prefix))
      found.push_back(e);
  }
  return found;
}

LoggedEntry ErrorEntry(std::string_view text, std::string_view procedure, std::int32_t id) {
  // The site stays empty: entry equality ignores it, so this matches an entry about any site.
  return {1, id, std::string(text) + "\r\nProcedure: " + std::string(procedure)};
}

}  // namespace pbx::testing
