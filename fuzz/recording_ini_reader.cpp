/*
 * Logs a read, then forwards it to the wrapped reader and returns that reader's result unchanged.
 */
#include "recording_ini_reader.hpp"

namespace pbx::fuzz {

std::string RecordingIniReader::ReadKey(std::string_view section, std::string_view key,
                                        std::string_view defaultText) {
  // Logged before the read, so a read that throws still leaves its line.
  log_.push_back("ReadKey [" + std::string(section) + "] " + std::string(key) + " default \"" +
                 std::string(defaultText) + "\"");
  return reader_.ReadKey(section, key, defaultText);
}

std::vector<platform::IniEntry> RecordingIniReader::SectionEntries(std::string_view section) {
  log_.push_back("SectionEntries [" + std::string(section) + "]");
  return reader_.SectionEntries(section);
}

}  // namespace pbx::fuzz
