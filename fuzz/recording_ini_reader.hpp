#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_log.hpp"
#include "platform/ini_reader.hpp"

namespace pbx::fuzz {

/// Passes every call to a real reader and writes the reads (keys with their
/// defaults, sections) to the log, so that the order of reads shows.
class RecordingIniReader final : public platform::IniReader {
 public:
  /// `reader` and `log` outlive this object.
  RecordingIniReader(platform::IniReader& reader, CallLog& log) : reader_(reader), log_(log) {}

  void SetPath(std::string path) override { reader_.SetPath(std::move(path)); }
  const std::string& Path() const override { return reader_.Path(); }
  std::int32_t Count() noexcept override { return reader_.Count(); }
  std::string ReadKey(std::string_view section, std::string_view key,
                      std::string_view defaultText) override;
  std::vector<platform::IniEntry> SectionEntries(std::string_view section) override;
  // Asked only by the settings check, never by a start: passed on unlogged.
  std::optional<platform::IniEntry> FindKey(std::string_view section,
                                            std::string_view key) override {
    return reader_.FindKey(section, key);
  }
  platform::IniOutline Outline() override { return reader_.Outline(); }

 private:
  platform::IniReader& reader_;
  CallLog& log_;
};

}  // namespace pbx::fuzz
