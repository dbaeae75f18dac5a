/*
 * Puts gathered bytes on disk in two steps that share a WrittenBatch. Write merges a plan into the
 * batch and appends its data through streams that stay open there; Flush later closes those
 * streams together, renames, syncs folders and saves the state. The plans' tokens travel along, so
 * the caller finds in FlushedBatch what to acknowledge or hand back. The steps use separate file
 * system handles, so that they can run at the same time on different batches.
 */
#include "gather/gathered_files.hpp"

#include <exception>
#include <utility>

#include "gather/gather_state.hpp"
#include "platform/plain_files.hpp"

namespace pbx::gather {

GatheredFiles::GatheredFiles(std::string folder, std::string statePath)
    : folder_(std::move(folder)),
      statePath_(std::move(statePath)),
      writing_(platform::MakeFileSystem()),
      flushing_(platform::MakeFileSystem()) {}

std::string GatheredFiles::PathOf(std::string_view key, bool finished) const {
  std::string path = folder_;
  path += key;
  path += finished ? ".dat" : ".ip";
  return path;
}

DiskFile GatheredFiles::OnDisk(std::string_view key) const {
  DiskFile disk;
  disk.finished = platform::StatusOf(PathOf(key, true)).exists;
  if (!disk.finished)
    disk.size = platform::StatusOf(PathOf(key, false)).size;
  return disk;
}

bool GatheredFiles::Write(GatherPlan plan, WrittenBatch& batch, std::string& failure) {
  GatherPlan& into = batch.plan;
  into.bytes += plan.bytes;
  into.saveState = into.saveState || plan.saveState;
  into.ack.insert(into.ack.end(), plan.ack.begin(), plan.ack.end());
  into.nak.insert(into.nak.end(), plan.nak.begin(), plan.nak.end());
  // Every append's file is named before any is written, so that a failure
  // on the way forgets them all.
  const std::size_t written = into.appends.size();
  for (Append& append : plan.appends)
    into.appends.push_back(std::move(append));
  into.finish.insert(into.finish.end(), plan.finish.begin(), plan.finish.end());
  into.flush.insert(into.flush.end(), plan.flush.begin(), plan.flush.end());
  try {
    const auto open = [&](const std::string& key) -> platform::OutputStream& {
      auto& stream = batch.streams[key];
      if (!stream) {
        const std::string folder = folder_ + key.substr(0, key.find('/'));
        if (batch.folders.insert(folder).second && !writing_->FolderExists(folder))
          writing_->CreateFolder(folder);
        stream = writing_->OpenForAppend(PathOf(key, false));
      }
      return *stream;
    };
    // Entries before `written` went into their files in an earlier call and have had their data
    // emptied, so the loop must start past them.
    for (std::size_t i = written; i < into.appends.size(); ++i) {
      Append& append = into.appends[i];
      // Asked before open(), which adds the key to the map.
      const bool first = !batch.streams.contains(append.key);
      platform::OutputStream& stream = open(append.key);
      if (first) {
        // The stream was just opened and nothing written through it, so this is the size from
        // before the batch. An append at 4096 to a file of 4000 bytes fails the batch instead of
        // putting bytes at the wrong place.
        const std::uint64_t size = writing_->FileSize(PathOf(append.key, false));
        if (size != append.offset) {
          failure = "the file " + PathOf(append.key, false) + " holds " + std::to_string(size) +
                    " bytes where " + std::to_string(append.offset) + " were expected";
          batch.streams.clear();
          return false;
        }
      }
      stream.Write(append.data);
      std::string().swap(append.data);  // in the file now: the batch keeps no copy
    }
    for (const std::string& key : plan.finish)
      open(key);  // an empty file has its .ip made first
    // Nothing is written to these; an open stream is what gets them flushed with the batch. One
    // whose .ip is missing is skipped, as opening would create it.
    for (const std::string& key : plan.flush) {
      if (writing_->FileExists(PathOf(key, false)))
        open(key);
    }
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
    batch.streams.clear();
    return false;
  }
}

FlushedBatch GatheredFiles::Flush(WrittenBatch batch) noexcept {
  FlushedBatch flushed;
  flushed.plan = std::move(batch.plan);
  try {
    std::vector<platform::OutputStream*> all;
    for (auto& [key, stream] : batch.streams)
      all.push_back(stream.get());
    // Each stream has its own slot for a failure, and the first one found ends the flush before
    // any rename, so no .dat name is given to bytes that may not be on disk.
    std::vector<std::exception_ptr> failures(all.size());
    flushing_->CloseTogether(all, failures);
    for (const auto& closeFailure : failures) {
      if (closeFailure)
        std::rethrow_exception(closeFailure);
    }
    for (const std::string& key : flushed.plan.finish) {
      if (flushing_->FileExists(PathOf(key, true))) {
        flushed.refused.push_back(key);
        continue;
      }
      flushing_->RenameNoReplace(PathOf(key, false), PathOf(key, true));
      batch.folders.insert(folder_ + key.substr(0, key.find('/')));
    }
    for (const std::string& folder : batch.folders)
      flushing_->SyncFolder(folder);
    if (batch.state)
      SaveGatherState(statePath_, *batch.state);
  } catch (const std::exception& error) {
    try {
      flushed.failure = error.what();
    } catch (...) {
    }
    // An empty `failure` means success to the caller, so it must not stay empty here, even when
    // copying the text failed.
    if (flushed.failure.empty())
      flushed.failure = "out of memory";
  }
  return flushed;
}

}  // namespace pbx::gather
