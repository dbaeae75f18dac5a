#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace pbx {

namespace platform {
class Clock;
}

/// The reports a sender's minute held back, due as one summary entry.
struct HeldReports {
  /// The sender's address; empty for the senders past the tracked ones, taken
  /// together.
  std::string address;
  /// Reports not written in that minute.
  std::uint64_t count = 0;
  /// The span they fell in: a whole minute, or less when the service ends first.
  std::int64_t seconds = 0;
};

/// Keeps what senders outside the site table can make the service write to a
/// bounded number of entries: per address, the first kReportsPerMinute reports
/// of its minute are written as ever, the rest are only counted, and at the end
/// of that minute the count is due as one summary. The minute of an address
/// begins with its first report after a quiet one, so a sender that stops gets
/// its summary a minute after its first report, and a quiet one none at all.
///
/// At most kTrackedAddresses addresses have minutes of their own (a flood from
/// spoofed sources cannot grow it); the reports of any further address share
/// one more minute, which behaves as one address with an empty name.
///
/// Time is the clock's local time to the second. When it goes back (a change
/// of the clock or daylight saving time), a running minute ends at once.
/// One thread only; nothing here blocks.
class SenderReportLimit {
 public:
  static constexpr int kReportsPerMinute = 10;
  static constexpr std::size_t kTrackedAddresses = 64;
  static constexpr std::int64_t kMinuteSeconds = 60;

  explicit SenderReportLimit(const platform::Clock& clock);
  SenderReportLimit(const SenderReportLimit&) = delete;
  SenderReportLimit& operator=(const SenderReportLimit&) = delete;

  /// One more report about `address`: true when it is to be written, false
  /// when it is counted towards the address's summary. Throws std::bad_alloc.
  bool Admit(const std::string& address);

  /// The summaries of the minutes that have ended with reports held back,
  /// oldest minute first, the shared one last; those minutes are forgotten, and
  /// so are the ended ones that held nothing back. Throws std::bad_alloc.
  std::vector<HeldReports> TakeDue();

  /// Every count still held, due or not, for the end of the service: TakeDue's,
  /// then those of the running minutes, each with the seconds that have passed
  /// of it. All minutes are forgotten. Throws std::bad_alloc.
  std::vector<HeldReports> TakeAll();

  /// True while some minute is running or some summary is due: then TakeDue
  /// has to be asked again.
  bool Holding() const noexcept;

  /// True when an Admit has ended a minute that held reports back: its summary
  /// should go out before the report of the new minute.
  bool EndedOne() const noexcept { return !due_.empty(); }

 private:
  struct Minute {
    std::int64_t start = 0;
    int written = 0;
    std::uint64_t held = 0;
  };

  std::int64_t NowSeconds() const;
  static bool Ended(const Minute& minute, std::int64_t now) noexcept;
  bool AdmitTo(Minute& minute, const std::string& address, std::int64_t now);
  static void EndInto(std::vector<HeldReports>& due, const std::string& address,
                      const Minute& minute, std::int64_t seconds);

  const platform::Clock& clock_;
  std::unordered_map<std::string, Minute> minutes_;
  // The shared minute of the addresses past kTrackedAddresses.
  Minute others_;
  bool othersRunning_ = false;
  // Summaries of minutes that ended while a new one of the same sender began.
  std::vector<HeldReports> due_;
};

}  // namespace pbx
