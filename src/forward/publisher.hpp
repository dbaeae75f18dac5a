#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pbx::forward {

/// One message for the stream: a run of one file's bytes, or, with `end`,
/// the file's end: no data, the file's final size.
struct OutgoingMessage {
  std::string subject;
  /// <instance>/<file's base name>/<offset>, or .../end for the end message:
  /// the stream stores one message per id within its duplicate window.
  std::string msgId;
  std::int32_t site = 0;
  std::string file;
  std::uint64_t offset = 0;
  /// RFC 3339, UTC.
  std::string received;
  std::string_view data;
  /// The file's size in bytes, for an end message (headers Pbx-Site,
  /// Pbx-File and Pbx-End only).
  std::optional<std::uint64_t> end;
};

/// Where the last message the stream holds on a subject ends. An end message
/// is `end`, at the file's size with no length.
struct StoredPosition {
  std::string file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool end = false;
};

/// The stream as the forwarder sees it. Called on the forwarder's thread only.
/// No call throws; a failure comes back as false and a text that carries no
/// secret.
class Publisher {
 public:
  virtual ~Publisher() = default;

  /// Connects when not connected. True once connected.
  virtual bool Connect(std::string& failure) noexcept = 0;

  /// Publishes and waits for the stream's acknowledgement (a duplicate the
  /// stream already holds is acknowledged too). False when none came: the
  /// message may or may not be stored.
  virtual bool Publish(const OutgoingMessage& message, std::string& failure) noexcept = 0;

  /// Publishes `messages` together and waits (bounded) for every
  /// acknowledgement; `acknowledged[i]` says whether message i got one. False
  /// when one or more did not (`failure` says why). This one publishes them
  /// one after the other and stops at the first without an acknowledgement.
  virtual bool PublishBatch(std::span<const OutgoingMessage> messages,
                            std::vector<bool>& acknowledged, std::string& failure) noexcept {
    acknowledged.assign(messages.size(), false);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!Publish(messages[i], failure))
        return false;
      acknowledged[i] = true;
    }
    return true;
  }

  /// The most bytes of data one message may carry (the servers' limit, less
  /// room for the headers). A chunk above it goes out in parts.
  virtual std::uint64_t MaxDataBytes() const noexcept { return UINT64_MAX; }

  /// The last message stored on `subject`, or nothing when it has none. False
  /// when the stream could not be asked.
  virtual bool LastStored(const std::string& subject, std::optional<StoredPosition>& last,
                          std::string& failure) noexcept = 0;

  /// The last message stored on each of `subjects`: `last[i]` for subject i.
  /// False when one or more could not be asked (`failure` says why; what was
  /// answered is in `last` all the same). This one asks them one after the
  /// other, stopping at the first failure.
  virtual bool LastStoredEach(std::span<const std::string> subjects,
                              std::vector<std::optional<StoredPosition>>& last,
                              std::string& failure) noexcept {
    try {
      last.assign(subjects.size(), std::nullopt);
    } catch (...) {
      failure = "out of memory";
      return false;
    }
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (!LastStored(subjects[i], last[i], failure))
        return false;
    }
    return true;
  }
};

}  // namespace pbx::forward
