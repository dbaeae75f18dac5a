#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/output_files.hpp"
#include "capture/record_writer.hpp"
#include "capture/rotation.hpp"
#include "config/settings.hpp"
#include "config/site_table.hpp"
#include "core/reporting.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "support/recording_event_log.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {

/// A clock that shows the time it is given.
class FixedClock final : public platform::Clock {
 public:
  platform::LocalDateTime Now() const override { return now; }
  platform::LocalInstant PreciseNow() const override { return {now, microsecond}; }
  float SecondsSinceMidnight() const override { return 0.0f; }

  platform::LocalDateTime now{2014, 1, 16, 9, 30, 15};
  int microsecond = 0;
};

/// The real file system with failures on demand. A predicate is asked with the
/// file's name (no folder); a failing call throws the InjectedFailure text and
/// changes nothing, except a close, which closes the real file all the same.
class FaultyFileSystem final : public platform::FileSystem {
 public:
  using NamePredicate = std::function<bool(std::string_view name)>;

  explicit FaultyFileSystem(platform::FileSystem& real) : real_(real) {}

  /// The description of an injected failure.
  static std::string InjectedFailure(std::string_view operation, std::string_view name);

  std::unique_ptr<platform::OutputStream> OpenForAppend(const std::string& path) override;
  std::unique_ptr<platform::OutputStream> CreateForAppend(const std::string& path) override;
  bool FolderExists(const std::string& path) override { return real_.FolderExists(path); }
  bool FileExists(const std::string& path) noexcept override { return real_.FileExists(path); }
  void CreateFolder(const std::string& path) override { real_.CreateFolder(path); }
  std::vector<std::string> ListFiles(const std::string& folder) override;
  std::uint64_t FileSize(const std::string& path) override;
  void RenameNoReplace(const std::string& from, const std::string& to) override;
  void ForceDelete(const std::string& path) override;
  void SyncFolder(const std::string& folder) override;
  void CloseTogether(std::span<platform::OutputStream* const> streams,
                     std::span<std::exception_ptr> failures) noexcept override;

  bool failList = false;
  bool failSync = false;
  NamePredicate failSize;
  NamePredicate failRename;
  NamePredicate failDelete;
  NamePredicate failClose;
  /// Called with the file's name before each close reaches the real file, on
  /// the thread that closes it: a test can hold the close there.
  std::function<void(std::string_view name)> onClose;
  /// How many of the next writes, to any file, fail.
  int failWrites = 0;
  /// Every write to a file this names fails.
  NamePredicate failWrite;
  /// The next Append of more bytes than this takes only these bytes and then
  /// fails, as a disk that fills up in the middle of a write does.
  std::optional<std::size_t> cutWriteAt;

  /// Every write that reached a file, in order.
  std::vector<std::string> writes;
  /// The size each file was cut back to, in order.
  std::vector<std::uint64_t> truncations;
  /// The names of the files whose close reached the real file, in order.
  std::vector<std::string> closed;
  int listings = 0;
  int folderSyncs = 0;
  /// How many files each call to CloseTogether took, in order.
  std::vector<std::size_t> closedTogether;
  /// The thread of every rename and deletion, in order.
  std::vector<std::thread::id> finishingThreads;

 private:
  platform::FileSystem& real_;
};

/// "1.dat:text": the site, extension and contents of a capture file.
std::string Describe(const std::filesystem::path& file);

/// The output file table, the finaliser and the writer over a fresh data
/// folder, with a fixed clock and a file system that can be told to fail. The
/// files of a site in the clock's second take the suffixes 00000, 00001, ...
/// in the order they are made.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest();

  /// Hands one chunk of `site` to the writer.
  void Chunk(std::int32_t site, std::string_view text);
  /// Describe() of each file in the data folder, in name order.
  std::vector<std::string> Files() const;
  /// The names of the files in the data folder, sorted.
  std::vector<std::string> Names() const;
  /// The full path of a file in the data folder.
  std::filesystem::path InData(std::string_view name) const;

  TempFolder folder;
  std::string dataFolder = folder.WithSeparator();
  RecordingEventLog log;
  RecordingUserInterface ui;
  Reporting reporting{log, ui, ""};
  std::unique_ptr<platform::FileSystem> real = platform::MakeFileSystem();
  FaultyFileSystem fso{*real};
  FixedClock clock;
  SiteTable sites;
  Settings settings;
  // Every write asks whether the site's file is still there, so a removal
  // shows at the next chunk.
  OutputFileTable files{fso, clock, reporting, sites, dataFolder, std::chrono::milliseconds(0)};
  Rotation finaliser{fso, reporting, files, dataFolder};
  RecordWriter writer{reporting, files, finaliser, settings};
};

}  // namespace pbx::testing
