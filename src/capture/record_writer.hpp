#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/chunk_cleaning.hpp"
#include "capture/write_backlog.hpp"
#include "capture/write_outage.hpp"

namespace pbx {

class ChunkObserver;
class Reporting;
class OutputFileTable;
class Rotation;
struct Settings;
struct SiteFraming;

/// One chunk of several handed over together: its site and its text as
/// received.
struct SiteChunk {
  std::int32_t site = 0;
  std::string_view text;
};

/// The record writer: every received chunk reaches the files through here.
class RecordWriter {
 public:
  /// `settings` is read at every chunk: the owner fills it in after
  /// construction. `now` times the summaries of a write outage.
  RecordWriter(Reporting& reporting, OutputFileTable& files, Rotation& finaliser,
               const Settings& settings, WriteOutage::Now now = &std::chrono::steady_clock::now);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  /// Cleans `text` in place; when `maxCount` is above 0 counts the chunk
  /// (all sites together) and rotates all files before every `maxCount`-th
  /// chunk; opens the site's file when it has none; appends the text and
  /// `lineEnd` in one write, with nothing kept in the process. A site
  /// outside 0 to 1000 is reported under "DataArrival" and the chunk lost (it
  /// has been counted). A site's open file found removed from the data folder
  /// is reported and closed first, so the chunk goes to a new file instead.
  /// Never throws.
  ///
  /// A file that cannot be opened or a write that fails (a full disk, no
  /// descriptor left) never leaves part of a chunk in the file: the file is
  /// cut back to where the write began, and the chunk is held in memory
  /// (WriteBacklog), as is every later chunk of the site, until RetryHeld
  /// writes them, in order. The first failure of an outage is reported with
  /// the system's reason (under "CreateOutputFile" and "DataArrival" for an
  /// open, as ever, "DataArrival" for a write); the others only count
  /// (WriteOutage). A chunk past the backlog's bounds is dropped and counted.
  ///
  /// A line-framed site (SiteFramingTable) instead has its chunk cleaned as a
  /// stream (LineScanner) and written at once, with nothing trimmed or
  /// appended; an empty result opens no file. When a rotation waits for the
  /// site's record to end, the text up to the first record end goes to the
  /// held file, which is then finished (Rotation::FinishSiteFile), and the
  /// rest to a new one; once the wait is overdue the held file gets the whole
  /// chunk and is finished where it stands (never while the site holds text
  /// in memory: its record's end is there). The observer is told of each piece
  /// written, the held file's before it is finished.
  void WriteSiteData(std::string& text, std::int32_t site) noexcept;

  /// Who is told of each chunk once it is in its file; null (the default) for
  /// nobody. `observer` must outlive the writer or be replaced first.
  void SetObserver(ChunkObserver* observer) noexcept { observer_ = observer; }

  /// WriteSiteData for each of `chunks` in turn: the same bytes in the same
  /// files, the same count and rotations, the same reports and the same chunks
  /// told to the observer (each with its own offset, a site's in order), but
  /// the chunks of one site that no count-driven rotation separates go to its
  /// file in one write. Its open file is asked whether it was removed once for
  /// them all. When that write fails, the file is cut back to where it began
  /// and all of them are held, as WriteSiteData holds one. Every framing is
  /// gathered so, each chunk cleaned by its site's rule; only the chunks of a
  /// line-framed site whose file a rotation holds for its record's end go
  /// through WriteSiteData's own steps, each after every chunk before it.
  /// Never throws.
  void WriteSiteChunks(std::span<const SiteChunk> chunks) noexcept;

  /// Whether `site` has chunks held in memory: its connection should not be
  /// read until they are written. False for a site outside 0 to 1000.
  bool Holds(std::int32_t site) const noexcept;
  /// Whether any site has chunks held, or an outage is still to be ended:
  /// RetryHeld has to be called again.
  bool Holding() const noexcept { return !backlog_.Empty() || outage_.Active(); }
  /// Whether writing fails at the moment: reads should then take little at a
  /// time, so that what cannot be written fits in memory.
  bool Failing() const noexcept { return outage_.Active(); }

  /// Tries again to write every site's held chunks, each site's in order, the
  /// same way they would have gone at first; writes the outage's summary when
  /// one is due, and its end once everything is written. Never throws.
  void RetryHeld() noexcept;

  /// For the stop: RetryHeld once more, then an error entry for each site
  /// whose chunks still could not be written, with how much and the reason;
  /// nothing is held afterwards. Never throws.
  void GiveUpHeld() noexcept;

  /// What is held now.
  const WriteBacklog& Backlog() const noexcept { return backlog_; }

  /// The connection of a line-framed `site` changed (a replacement, the
  /// periodic disconnect, the peer's close, a lost or failed link, the stop):
  /// its stream ends, and the next byte begins a record. Text the site left
  /// inside a record is finished as a record of its own: CR LF is appended to
  /// it in the site's open file, in one write the observer is told of, so that
  /// no reader of lines ever finds it joined to the next connection's first
  /// record. A CR that waited for its LF ends its record as it stands. A file
  /// a rotation held for this record's end is then finished. Nothing is
  /// written for a chunk-framed site, or when the text lies in a file already
  /// finished. A failure is reported under "DataArrival" (the stream has
  /// ended all the same). Never throws.
  void EndSiteRecord(std::int32_t site) noexcept;

  /// The exchange closed the TCP connection of `site`: its record ends
  /// (EndSiteRecord) and its open file is closed, a new connection beginning
  /// a new file. With the site's finishOnClose the file is finished once it
  /// is on disk (Rotation::FinishSiteFile), unless the site holds text in
  /// memory that the file lacks: it then waits, as every such file does
  /// without finishOnClose, for the next rotation, and the health watch hears
  /// of it (FileWaiting). A failure is reported under "Socket Close" (a
  /// failed rename under "RenameFiles"). Never throws.
  void EndSiteFile(std::int32_t site) noexcept;

 private:
  // The cleaned chunks of one site waiting for their write.
  struct PendingSite {
    std::int32_t site = 0;
    bool line = false;
    // Line framing: whether the text begins a record, and where its first
    // record ends.
    bool startsRecord = true;
    std::optional<std::size_t> firstRecordEnd;
    std::string text;
    // Where each chunk, its terminator included, ends in `text`.
    std::vector<std::size_t> ends;
  };

  // Text of one site ready for its file: its bytes as they go there, where
  // each chunk ends in it and, for a line-framed site, whether it begins a
  // record and where its first record ends.
  struct Piece {
    std::string_view text;
    std::span<const std::size_t> ends;
    std::optional<std::size_t> firstRecordEnd;
    bool startsRecord = true;
  };

  bool CountChunk();
  // Closes the site's open file when it has lost its name. Throws RunTimeError
  // for a site outside the table.
  void DropIfRemoved(std::int32_t site);
  void WriteRecords(std::string_view text, std::int32_t site, bool lowercase);
  void Deliver(std::int32_t site, const Piece& piece);
  bool TryOpen(std::int32_t site);
  bool TryWrite(std::int32_t site, const Piece& piece, std::size_t begin, std::size_t end);
  void Hold(std::int32_t site, const Piece& piece, std::size_t begin);
  void ReportHeld() noexcept;
  void AddPending(const SiteChunk& chunk, const SiteFraming& framing);
  void WritePending();
  void WritePendingSite(const PendingSite& pending);
  void Observe(std::int32_t site, const Piece& piece, std::size_t begin, std::size_t end,
               std::uint64_t offset);

  Reporting& reporting_;
  OutputFileTable& files_;
  Rotation& rotation_;
  const Settings& settings_;
  ChunkObserver* observer_ = nullptr;
  std::int32_t recordCount_ = 0;
  // Text and terminator go to the system in one call; this buffer is reused so
  // that a steady stream of chunks allocates nothing.
  std::string record_;
  // The cleaned text of a line-framed chunk, reused likewise; in a batch, the
  // first text of a line-framed site.
  std::string lines_;
  // The sites with chunks waiting, in the order their first chunk came; kept
  // from one call to the next so that their buffers are reused.
  std::vector<PendingSite> pending_;
  std::size_t pendingCount_ = 0;
  // Index + 1 into `pending_` of each site's entry (sites 0 to 1000), 0 for
  // none.
  std::array<std::uint16_t, 1001> pendingOf_{};
  WriteBacklog backlog_;
  WriteOutage outage_;
};

}  // namespace pbx
