#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pbx::testing {

/// A fresh folder under the system's temporary folder, removed with its
/// contents when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  /// The folder's path with a trailing separator, as `dataFolder` is held.
  std::string WithSeparator() const;

 private:
  std::filesystem::path path_;
};

/// The whole contents of a file.
std::string ReadFile(const std::filesystem::path& path);
/// Writes `contents` to a new file.
void WriteFile(const std::filesystem::path& path, const std::string& contents);
/// The names of the plain files in `folder`, sorted.
std::vector<std::string> FileNames(const std::filesystem::path& folder);

}  // namespace pbx::testing
