#include "program_folder.hpp"

#include <regex>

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
  static const std::regex kPattern(R"((\d+)_\d{14}[0-9A-F]{5}(\.\w+))");
  std::smatch match;
  return std::regex_match(name, match, kPattern) && match[1] == std::to_string(site) &&
         match[2] == extension;
}

}  // namespace pbx::testing
