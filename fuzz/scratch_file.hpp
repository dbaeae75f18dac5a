#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pbx::fuzz {

/// One file in a fresh folder under the system's temporary folder ($TMPDIR or
/// /tmp), rewritten for each input; the folder goes with the object. Throws
/// std::filesystem::filesystem_error when the folder cannot be made.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  /// Replaces the file's contents with `contents`; aborts when it cannot.
  void Write(std::string_view contents) const;
  const std::string& Path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

}  // namespace pbx::fuzz
