#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/chunk_cleaning.hpp"

namespace pbx {

class ChunkObserver;
class Reporting;
class OutputFileTable;
class Finaliser;
struct Settings;
struct SiteFraming;

/// One chunk of several handed over together: its site and its text as
/// received.
struct SiteChunk {
  std::int32_t lngSite = 0;
  std::string_view strData;
};

/// The record writer: every received chunk reaches the files through here.
class RecordWriter {
 public:
  /// `settings` is read at every chunk: the owner fills it in after
  /// construction.
  RecordWriter(Reporting& reporting, OutputFileTable& files, Finaliser& finaliser,
               const Settings& settings);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  /// Cleans `strData` in place; when `intMaxCount` is above 0 counts the chunk
  /// (all sites together) and rotates all files before every `intMaxCount`-th
  /// chunk; opens the site's file when it has none; appends the text and
  /// `strLineEnd` in one write, with nothing kept in the process. Failures are
  /// reported under "DataArrival" and the chunk is lost (it has been counted):
  /// a site outside 0 to 1000, a file that cannot be opened ("Failed to create
  /// temporary output file for site: " + site, after the opening's own report),
  /// a failed write (the file stays open for the next chunk). A site's open
  /// file found removed from the data folder is reported and closed first, so
  /// the chunk goes to a new file instead. Never throws.
  ///
  /// A line-framed site (SiteFramingTable) instead has its chunk cleaned as a
  /// stream (LineScanner) and written at once, with nothing trimmed or
  /// appended; an empty result opens no file. When a rotation waits for the
  /// site's record to end, the text up to the first record end goes to the
  /// held file, which is then finished (Finaliser::FinishSiteFile), and the
  /// rest to a new one; once the wait is overdue the held file gets the whole
  /// chunk and is finished where it stands. The observer is told of each
  /// piece written, the held file's before it is finished.
  void WriteSiteData(std::string& strData, std::int32_t lngSite) noexcept;

  /// Who is told of each chunk once it is in its file; null (the default) for
  /// nobody. `observer` must outlive the writer or be replaced first.
  void SetObserver(ChunkObserver* observer) noexcept { observer_ = observer; }

  /// WriteSiteData for each of `chunks` in turn: the same bytes in the same
  /// files, the same count and rotations, the same reports and the same chunks
  /// told to the observer (each with its own offset, a site's in order), but
  /// the chunks of one site that no count-driven rotation separates go to its
  /// file in one write. Its open file is asked whether it was removed once for
  /// them all. When that write fails, the chunk it failed in is reported (the
  /// chunks before it landed whole, the bytes of it that the file took stay
  /// there) and each chunk after it is written on its own, as WriteSiteData
  /// would. Every framing is gathered so, each chunk cleaned by its site's
  /// rule; only the chunks of a line-framed site whose file a rotation holds
  /// for its record's end go through WriteSiteData's own steps, each after
  /// every chunk before it. Never throws.
  void WriteSiteChunks(std::span<const SiteChunk> chunks) noexcept;

  /// The connection of a line-framed `lngSite` changed (a replacement, the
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
  void EndSiteRecord(std::int32_t lngSite) noexcept;

 private:
  // The cleaned chunks of one site waiting for their write.
  struct PendingSite {
    std::int32_t lngSite = 0;
    bool line = false;
    std::string text;
    // Where each chunk, its terminator included, ends in `text`.
    std::vector<std::size_t> ends;
  };

  bool CountChunk();
  // Closes the site's open file when it has lost its name. Throws RunTimeError
  // for a site outside the table.
  void DropIfRemoved(std::int32_t lngSite);
  void Write(const std::string& strData, std::int32_t lngSite);
  void WriteTold(std::int32_t lngSite, std::string_view text);
  void OpenIfNeeded(std::int32_t lngSite);
  void WriteRecords(std::string_view strData, std::int32_t lngSite, bool lowercase);
  void AddPending(const SiteChunk& chunk, const SiteFraming& framing);
  void WritePending();
  void WritePendingSite(const PendingSite& pending);
  void Observe(const PendingSite& pending, std::size_t first, std::size_t last,
               std::uint64_t offset);

  Reporting& reporting_;
  OutputFileTable& files_;
  Finaliser& finaliser_;
  const Settings& settings_;
  ChunkObserver* observer_ = nullptr;
  std::int32_t lngRecordCount = 0;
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
};

}  // namespace pbx
