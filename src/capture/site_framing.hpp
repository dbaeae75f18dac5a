#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/line_framing.hpp"
#include "config/framing.hpp"

namespace pbx {

struct SiteTable;

/// Each site's framing and, for a line-framed site, where its stream stands
/// and whether a rotation waits for its record to end. Indexed by site number,
/// 0 to 1000; a number outside reads as chunk framing, lower-cased, so that the
/// writer's own range check reports it as it always has.
class SiteFramingTable {
 public:
  static constexpr std::int32_t kLastIndex = 1000;
  /// How long, and for how many more bytes of the site, a rotation waits for
  /// the end of a record; then the file is finished where it stands.
  static constexpr std::chrono::seconds kRecordWait{60};
  static constexpr std::size_t kRecordWaitBytes = 64 * 1024;
  /// How long a CR at the end of what a site sent may still be followed by its
  /// LF: past that, nothing having come, the CR counts as its record's end, so
  /// that an exchange that ends records with CR alone is rotated on time.
  static constexpr std::chrono::seconds kCrWait{1};

  /// Takes every site's framing: its options within `global`. Sites that share
  /// a number take the first entry's. Resets every stream.
  void Configure(const SiteTable& sites, const SiteFraming& global);

  /// Gives `site` (0 to 1000; nothing outside) `framing` from its next chunk
  /// on, after a reload. A change between chunk and line framing begins a new
  /// stream: the caller ends the record of a line-framed stream first
  /// (RecordWriter::EndSiteRecord). A change of `lowercase` alone keeps where
  /// the stream stands. Never throws.
  void Retune(std::int32_t site, const SiteFraming& framing) noexcept;

  /// The framing of `site`.
  SiteFraming Of(std::int32_t site) const noexcept;

  /// Whether `site` is line-framed and its last written byte lies inside a
  /// record, or is a CR that came less than kCrWait ago and may yet be
  /// followed by its LF.
  bool MidRecord(std::int32_t site) const noexcept;

  /// LineScanner::Scan of the stream of a line-framed `site`, which must lie
  /// within 0 to 1000; when what it appended ends in a CR that may yet be
  /// followed by its LF, the wait for that LF (kCrWait) begins now. Never
  /// throws but std::bad_alloc.
  LineScanEnds Scan(std::int32_t site, std::string_view chunk, bool lowercase, std::string& out);

  /// A rotation wants the file of `site` finished once its record ends; a wait
  /// already begun keeps its start.
  void Hold(std::int32_t site) noexcept;
  /// Whether a rotation waits for the record of `site` to end.
  bool Held(std::int32_t site) const noexcept;
  /// Whether any site is held.
  bool AnyHeld() const noexcept { return held_ > 0; }
  /// Counts `bytes` written to a held site's file while it waits.
  void Waited(std::int32_t site, std::size_t bytes) noexcept;
  /// Whether the wait of a held `site` has lasted kRecordWait or taken
  /// kRecordWaitBytes, or its stream ends in a CR that came kCrWait ago or
  /// more (or the limits set for tests).
  bool Overdue(std::int32_t site) const noexcept;
  /// The file of `site` has been closed: no rotation waits for it any longer.
  void Released(std::int32_t site) noexcept;
  /// The file of `site` has been closed where its stream stands (a rotation,
  /// a wait that was overdue): a CR the stream ends in has ended its record
  /// there, and an LF that follows is dropped (LineScanner::EndAtCr).
  void FileEnded(std::int32_t site) noexcept;

  /// The connection of `site` changed (or the service stops): the next byte
  /// begins a record. True when `site` is line-framed and its stream stood
  /// inside a record, whose text then still lacks its end.
  bool EndStream(std::int32_t site) noexcept;

  /// While `site` holds text in memory that its file still lacks
  /// (RecordWriter), whether the file ends inside a record, whatever the
  /// scanner says, which has read the held text too; nothing once that text
  /// is written. While it is set, MidRecord follows it and the wait is never
  /// overdue: the record's end is in memory, waiting for the disk.
  void SetFileEnd(std::int32_t site, std::optional<bool> insideRecord) noexcept {
    if (InRange(site))
      sites_[Index(site)].fileEnd = insideRecord;
  }
  std::optional<bool> FileEnd(std::int32_t site) const noexcept {
    return InRange(site) ? sites_[Index(site)].fileEnd : std::nullopt;
  }

  /// Other limits than kRecordWait and kRecordWaitBytes (for tests).
  void SetWaitLimits(std::chrono::steady_clock::duration wait, std::size_t bytes) noexcept {
    wait_ = wait;
    waitBytes_ = bytes;
  }
  /// Another wait than kCrWait (for tests).
  void SetCrWait(std::chrono::steady_clock::duration wait) noexcept { crWait_ = wait; }

 private:
  struct Site {
    SiteFraming framing;
    LineScanner scanner;
    bool held = false;
    std::chrono::steady_clock::time_point heldSince{};
    std::size_t heldBytes = 0;
    std::optional<bool> fileEnd;
    // When the CR that the stream last ended in was written.
    std::chrono::steady_clock::time_point crSince{};
  };
  // Whether the stream of `entry` ends in a CR that has waited kCrWait.
  bool CrWaited(const Site& entry) const noexcept;
  static std::size_t Index(std::int32_t site) noexcept { return static_cast<std::size_t>(site); }
  static bool InRange(std::int32_t site) noexcept { return site >= 0 && site <= kLastIndex; }

  std::array<Site, kLastIndex + 1> sites_{};
  std::size_t held_ = 0;
  std::chrono::steady_clock::duration wait_ = kRecordWait;
  std::size_t waitBytes_ = kRecordWaitBytes;
  std::chrono::steady_clock::duration crWait_ = kCrWait;
};

}  // namespace pbx
