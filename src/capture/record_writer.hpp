#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/chunk_cleaning.hpp"

namespace pbx {

class Reporting;
class OutputFileTable;
class Finaliser;
struct Settings;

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
  void WriteSiteData(std::string& strData, std::int32_t lngSite);

  /// WriteSiteData for each of `chunks` in turn: the same bytes in the same
  /// files, the same count and rotations and the same reports for each chunk,
  /// but the chunks of one site that no count-driven rotation separates go to
  /// its file in one write. Its open file is asked whether it was removed once
  /// for them all. When that write fails, the chunk it failed in is reported
  /// (the chunks before it landed whole) and each chunk after it is written
  /// on its own, as WriteSiteData would. Never throws.
  void WriteSiteChunks(std::span<const SiteChunk> chunks);

 private:
  // The cleaned chunks of one site waiting for their write.
  struct PendingSite {
    std::int32_t lngSite = 0;
    std::string text;
    // Where each chunk, its terminator included, ends in `text`.
    std::vector<std::size_t> ends;
  };

  bool CountChunk();
  void DropRemovedFile(std::int32_t lngSite);
  void Write(const std::string& strData, std::int32_t lngSite);
  void AddPending(const SiteChunk& chunk);
  void WritePending();
  void WritePendingSite(const PendingSite& pending);

  Reporting& reporting_;
  OutputFileTable& files_;
  Finaliser& finaliser_;
  const Settings& settings_;
  std::int32_t lngRecordCount = 0;
  // Text and terminator go to the system in one call; this buffer is reused so
  // that a steady stream of chunks allocates nothing.
  std::string record_;
  // The sites with chunks waiting, in the order their first chunk came; kept
  // from one call to the next so that their buffers are reused.
  std::vector<PendingSite> pending_;
  std::size_t pendingCount_ = 0;
  // Index + 1 into `pending_` of each site's entry (sites 0 to 1000), 0 for
  // none.
  std::array<std::uint16_t, 1001> pendingOf_{};
};

}  // namespace pbx
