/*
 * Gives an end-to-end test a program folder of its own inside a temporary one. The constructor
 * copies the built program in, WriteSettings puts the settings file beside the copy, and Start
 * runs it with that folder as working folder. DataFiles and SiteData then read back what the run
 * has left in the data folder.
 */
#include "program_folder.hpp"

#include "capture/capture_name.hpp"

namespace pbx::testing {

ProgramFolder::ProgramFolder() {
  std::filesystem::copy_file(PBX_PROGRAM, Program());
}

void ProgramFolder::WriteSettings(const std::string& text) const {
  WriteFile(Settings(), text);
}

std::unique_ptr<ChildProcess> ProgramFolder::Start(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& extraEnv,
                                                   StandardStreams streams) const {
  return std::make_unique<ChildProcess>(Program(), args, Path(), extraEnv, streams);
}

std::vector<std::string> ProgramFolder::DataFiles() const {
  // Tests poll this while the program may not have made its data folder yet; a missing folder
  // counts as no files.
  if (!std::filesystem::is_directory(Data()))
    return {};
  return FileNames(Data());
}

std::string ProgramFolder::SiteData(int site, const std::string& extension) const {
  std::string joined;
  for (const auto& name : DataFiles()) {
    if (IsCaptureName(name, site, extension))
      joined += ReadFile(Data() / name);
  }
  return joined;
}

bool IsCaptureName(const std::string& name, int site, const std::string& extension) {
  const auto parts = ParseCaptureName(name);
  return parts && parts->site == std::to_string(site) && parts->extension == extension;
}

}  // namespace pbx::testing
