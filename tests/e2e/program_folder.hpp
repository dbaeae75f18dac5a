#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {

/// A program folder of its own: the built program copied in, a settings file
/// beside it, and its data folder.
class ProgramFolder {
 public:
  ProgramFolder();

  const std::filesystem::path& Path() const { return folder_.Path(); }
  std::filesystem::path Program() const { return Path() / "pbxcollector"; }
  std::filesystem::path Data() const { return Path() / "data"; }
  std::filesystem::path Settings() const { return Path() / "pbxcollector.ini"; }

  void WriteSettings(const std::string& text) const;
  /// Starts the program with `args`.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args,
                                      const std::vector<std::string>& extraEnv = {},
                                      StandardStreams streams = {}) const;

  /// The data folder's file names, sorted; empty when it does not exist.
  std::vector<std::string> DataFiles() const;
  /// The contents of every data file of `site` whose extension is `extension`,
  /// joined in name order.
  std::string SiteData(int site, const std::string& extension) const;

 private:
  TempFolder folder_;
};

/// Whether `name` is a capture file name of `site`: site, "_", 14 digits, five
/// upper-case hexadecimal digits and `extension`.
bool IsCaptureName(const std::string& name, int site, const std::string& extension);

}  // namespace pbx::testing
