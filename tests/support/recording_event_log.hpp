#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_log.hpp"
#include "platform/user_interface.hpp"

namespace pbx::testing {

/// One entry as the service wrote it.
struct LoggedEntry {
  std::int16_t type;
  std::int32_t id;
  std::string message;
  /// The site it concerns; none for an entry about no one site. Tests check
  /// it on its own: two entries are equal by type, id and message, so that
  /// tables of entries need not spell every site.
  std::optional<std::int32_t> site{};
  bool operator==(const LoggedEntry& other) const {
    return type == other.type && id == other.id && message == other.message;
  }
};

/// An event log that keeps every entry in order.
class RecordingEventLog final : public EventSink {
 public:
  void WriteLogEntry(EventType type, std::int32_t id, std::string_view message) noexcept override {
    entries.push_back({static_cast<std::int16_t>(type), id, std::string(message)});
  }
  void WriteEntry(EventType type, EventKind kind, std::optional<std::int32_t> site,
                  std::string_view message) noexcept override {
    entries.push_back(
        {static_cast<std::int16_t>(type), EventIdOf(kind), std::string(message), site});
  }
  /// The entries' messages alone, in order.
  std::vector<std::string> messages() const;
  /// The entries whose message begins with `prefix`.
  std::vector<LoggedEntry> StartingWith(std::string_view prefix) const;

  std::vector<LoggedEntry> entries;
};

/// A user interface that keeps the label's texts and the boxes shown.
class RecordingUserInterface final : public platform::UserInterface {
 public:
  struct Box {
    std::string text;
    int style;
    bool operator==(const Box&) const = default;
  };
  void SetInfo(std::string_view text) noexcept override { infoTexts.emplace_back(text); }
  void ShowInteractiveWindow(platform::ServiceEvents&) override { windowShown = true; }
  void Close() noexcept override { windowShown = false; }
  void ShowMessageBox(std::string_view text, int style) override {
    boxes.push_back({std::string(text), style});
  }
  void TellRefusal(std::string_view reason, std::string_view advice) noexcept override {
    refusals.push_back(std::string(reason) + " / " + std::string(advice));
  }

  std::vector<std::string> infoTexts;
  std::vector<Box> boxes;
  // "reason / advice" of each TellRefusal.
  std::vector<std::string> refusals;
  bool windowShown = false;
};

/// The error entry ErrorHandler writes for `text` under `procedure`, of the
/// classic error report's id unless `id` says otherwise.
LoggedEntry ErrorEntry(std::string_view text, std::string_view procedure,
                       std::int32_t id = EventIdOf(EventKind::kClassicError));

}  // namespace pbx::testing
