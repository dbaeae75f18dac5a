#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gather/gather_ledger.hpp"
#include "platform/file_system.hpp"

namespace pbx::gather {

/// A plan whose bytes are written into the gathered files and not yet on
/// disk: its files stay open until the batch is flushed.
struct WrittenBatch {
  GatherPlan plan;
  std::map<std::string, std::unique_ptr<platform::OutputStream>> streams;
  std::set<std::string> folders;
  /// Saved once the finished files are renamed.
  std::optional<GatherState> state;
  /// Whether flushing it has anything to do.
  bool Empty() const { return streams.empty() && plan.finish.empty() && !state; }
};

/// What flushing a batch did.
struct FlushedBatch {
  GatherPlan plan;
  /// Complete files left as .ip: a .dat of that name was there.
  std::vector<std::string> refused;
  /// Why the flush failed; empty when every byte, name and the state are on
  /// disk.
  std::string failure;
};

/// The gathered files under one folder: <folder><instance>/<base>.ip while
/// open, .dat once finished, opened as the capture files are (no link
/// followed, never truncated). Writing and flushing are apart so that one
/// batch can be flushed, on another thread, while the next is written: each
/// has a file system handle of its own, Write for the writing thread and
/// Flush for the flushing one, one batch at a time.
class GatheredFiles {
 public:
  /// `folder` with its trailing separator; `statePath` the state file's.
  GatheredFiles(std::string folder, std::string statePath);

  /// "<folder><key>.ip", or ".dat" when `finished`.
  std::string PathOf(std::string_view key, bool finished) const;
  /// What the disk holds of the file `key`: the truth of its bytes.
  DiskFile OnDisk(std::string_view key) const;

  /// Adds `plan` to `batch`: appends each file's bytes in order, through one
  /// stream a file for the whole batch, lets go of the written data (the
  /// plan keeps its sizes), and opens (makes) each file to finish. False,
  /// and why, when a file does not hold the bytes its first append expects
  /// or a write fails; the batch's files are then closed unflushed and the
  /// batch is to be handed back whole. Throws only std::bad_alloc.
  bool Write(GatherPlan plan, WrittenBatch& batch, std::string& failure);
  /// Flushes the batch's files to disk together, renames its finished files
  /// to .dat (never over one), flushes their folders and saves its state, in
  /// that order. Never throws.
  FlushedBatch Flush(WrittenBatch batch) noexcept;

 private:
  std::string folder_;
  std::string statePath_;
  std::unique_ptr<platform::FileSystem> writing_;
  std::unique_ptr<platform::FileSystem> flushing_;
};

}  // namespace pbx::gather
