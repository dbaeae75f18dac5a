/*
 * Wraps the real file system so that tests can make chosen operations fail and see what reached
 * the disk. Each stream opened here is a FaultyStream that refers back to the FaultyFileSystem for
 * its switches and records, so that object must outlive its streams. An injected failure is thrown
 * before the real call, except on a close, where the real file is closed first, and on a cut
 * append, which writes its first part. The fixture's helpers read the data folder back as short
 * texts to compare.
 */
#include "capture_fixture.hpp"

#include <filesystem>
#include <utility>

#include "capture/capture_name.hpp"
#include "core/run_time_error.hpp"

namespace pbx::testing {
namespace {

std::string NameOf(std::string_view path) {
  return std::filesystem::path(path).filename().string();
}

bool Asked(const FaultyFileSystem::NamePredicate& fail, std::string_view path) {
  // An unset predicate means no failure; calling an empty std::function would throw
  // std::bad_function_call.
  return fail && fail(NameOf(path));
}

class FaultyStream final : public platform::OutputStream {
 public:
  FaultyStream(std::unique_ptr<platform::OutputStream> real, FaultyFileSystem& fso,
               std::string path)
      : real_(std::move(real)), fso_(fso), path_(std::move(path)) {}

  void Write(std::string_view data) override {
    // The count goes down even if failWrite would refuse the same write: with failWrites at 2, the
    // next two writes fail, whatever their files.
    const bool counted = fso_.failWrites > 0;
    if (counted)
      --fso_.failWrites;
    if (counted || Asked(fso_.failWrite, path_))
      throw SystemError(FaultyFileSystem::InjectedFailure("write", NameOf(path_)));
    real_->Write(data);
    fso_.writes.emplace_back(data);
  }

  void Append(std::string_view data, std::size_t& written) override {
    written = 0;
    // With the cut at 3, "abcdef" leaves "abc" in the file and written at 3, and the exchange
    // disarms the cut. "abc" itself goes through whole and the cut stays armed.
    if (fso_.cutWriteAt && *fso_.cutWriteAt < data.size()) {
      written = *std::exchange(fso_.cutWriteAt, std::nullopt);
      real_->Write(data.substr(0, written));
      fso_.writes.emplace_back(data.substr(0, written));
      throw SystemError(FaultyFileSystem::InjectedFailure("write", NameOf(path_)));
    }
    // May still throw for failWrites or failWrite; written is then 0, as nothing reached the file.
    Write(data);
    written = data.size();
  }

  void Truncate(std::uint64_t size) override {
    real_->Truncate(size);
    fso_.truncations.push_back(size);
  }

  bool Removed() const noexcept override { return real_->Removed(); }

  void Close() override {
    if (fso_.onClose)
      fso_.onClose(NameOf(path_));
    real_->Close();
    // Recorded before the injected throw, so the list also holds files whose close is reported as
    // failed.
    fso_.closed.push_back(NameOf(path_));
    if (Asked(fso_.failClose, path_))
      throw SystemError(FaultyFileSystem::InjectedFailure("close", NameOf(path_)));
  }

 private:
  std::unique_ptr<platform::OutputStream> real_;
  FaultyFileSystem& fso_;
  std::string path_;
};

}  // namespace

std::string FaultyFileSystem::InjectedFailure(std::string_view operation, std::string_view name) {
  return "injected " + std::string(operation) + " failure: " + std::string(name);
}

std::unique_ptr<platform::OutputStream> FaultyFileSystem::OpenForAppend(const std::string& path) {
  return std::make_unique<FaultyStream>(real_.OpenForAppend(path), *this, path);
}

std::unique_ptr<platform::OutputStream> FaultyFileSystem::CreateForAppend(const std::string& path) {
  auto stream = real_.CreateForAppend(path);
  // Null is passed on unwrapped, since a FaultyStream calls its real stream without a check.
  if (!stream)
    return nullptr;
  return std::make_unique<FaultyStream>(std::move(stream), *this, path);
}

std::vector<std::string> FaultyFileSystem::ListFiles(const std::string& folder) {
  ++listings;
  if (failList)
    throw SystemError(InjectedFailure("list", folder));
  return real_.ListFiles(folder);
}

std::uint64_t FaultyFileSystem::FileSize(const std::string& path) {
  if (Asked(failSize, path))
    throw SystemError(InjectedFailure("size", NameOf(path)));
  return real_.FileSize(path);
}

void FaultyFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  // Recorded before the failure check, so refused attempts count too.
  finishingThreads.push_back(std::this_thread::get_id());
  if (Asked(failRename, from))
    throw SystemError(InjectedFailure("rename", NameOf(from)));
  real_.RenameNoReplace(from, to);
}

void FaultyFileSystem::ForceDelete(const std::string& path) {
  finishingThreads.push_back(std::this_thread::get_id());
  if (Asked(failDelete, path))
    throw SystemError(InjectedFailure("delete", NameOf(path)));
  real_.ForceDelete(path);
}

void FaultyFileSystem::SyncFolder(const std::string& folder) {
  ++folderSyncs;
  if (failSync)
    throw SystemError(InjectedFailure("sync", folder));
  real_.SyncFolder(folder);
}

// The streams are this file system's own wrappers: each is closed by itself,
// where its failures are injected.
void FaultyFileSystem::CloseTogether(std::span<platform::OutputStream* const> streams,
                                     std::span<std::exception_ptr> failures) noexcept {
  // The function is noexcept: an allocation failure in this record would otherwise end the
  // process.
  try {
    closedTogether.push_back(streams.size());
  } catch (...) {
  }
  FileSystem::CloseTogether(streams, failures);
}

std::string Describe(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto parts = ParseCaptureName(name);
  if (!parts || !IsCaptureExtension(parts->extension))
    return "unexpected name " + name;
  // A file 1_2014011609301500000.ip holding "one" gives "1.ip:one"; stamp and suffix are left out
  // so that expectations need not spell them.
  return std::string(parts->site) + std::string(parts->extension) + ":" + ReadFile(file);
}

CaptureTest::CaptureTest() {
  sites.maxSite = 999;
}

void CaptureTest::Chunk(std::int32_t site, std::string_view text) {
  std::string chunk(text);
  writer.WriteSiteData(chunk, site);
}

std::vector<std::string> CaptureTest::Files() const {
  std::vector<std::string> described;
  for (const std::string& name : Names())
    described.push_back(Describe(folder.Path() / name));
  return described;
}

std::vector<std::string> CaptureTest::Names() const {
  return FileNames(folder.Path());
}

std::filesystem::path CaptureTest::InData(std::string_view name) const {
  return folder.Path() / name;
}

}  // namespace pbx::testing
