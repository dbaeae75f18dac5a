/*
 * Creates a unique folder, rewrites one file in it on demand and removes the folder at
 * destruction.
 */
#include "scratch_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "check.hpp"

namespace pbx::fuzz {

ScratchFile::ScratchFile(std::string_view name) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pbx-fuzz-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards the pattern holds the folder's real
  // name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  folder_ = pattern;
  path_ = (folder_ / name).string();
}

ScratchFile::~ScratchFile() {
  std::error_code ignored;
  // With an error_code, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

void ScratchFile::Write(std::string_view contents) const {
  std::ofstream file(path_, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing flushes the buffer, so a late write failure still shows in the check below.
  file.close();
  Check(static_cast<bool>(file), [&] { return "cannot write the scratch file " + path_; });
}

}  // namespace pbx::fuzz
