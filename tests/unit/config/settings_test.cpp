#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/setting_error.hpp"
#include "core/run_time_error.hpp"
#include "settings_file.hpp"

namespace pbx {
namespace {

using testing::SettingsFile;

// Passes every call on to a real reader and records the keys asked for, so
// that their order shows.
class JournalingReader final : public platform::IniReader {
 public:
  JournalingReader(platform::IniReader& inner, std::vector<std::string>& journal)
      : inner_(inner), journal_(journal) {}
  void SetPath(std::string path) override { inner_.SetPath(std::move(path)); }
  const std::string& Path() const override { return inner_.Path(); }
  std::int32_t Count() noexcept override { return inner_.Count(); }
  std::string ReadKey(std::string_view section, std::string_view key,
                      std::string_view defaultText) override {
    journal_.push_back("ReadKey " + std::string(key));
    return inner_.ReadKey(section, key, defaultText);
  }
  std::vector<platform::IniEntry> SectionEntries(std::string_view section) override {
    return inner_.SectionEntries(section);
  }
  std::optional<platform::IniEntry> FindKey(std::string_view section,
                                            std::string_view key) override {
    return inner_.FindKey(section, key);
  }
  platform::IniOutline Outline() override { return inner_.Outline(); }

 private:
  platform::IniReader& inner_;
  std::vector<std::string>& journal_;
};

const std::string kCrLf = "\r\n";

// A settings run on a file whose section "TCP Server Service" holds `lines`.
struct SettingsRun {
  explicit SettingsRun(const std::string& lines) : file("[TCP Server Service]\n" + lines) {
    // Values that no case reads, so that an untouched field shows.
    settings.fileInterval = -111;
    settings.disconnectInterval = -222;
    settings.lineEnd = "untouched";
    settings.maxCount = -333;
    settings.localPort = 11;
  }
  void Read() {
    JournalingReader reader(*file.reader, journal);
    ReadSettings(reader, settings);
  }

  SettingsFile file;
  Settings settings;
  std::vector<std::string> journal;
};

struct ValueCase {
  const char* lines;
  std::int32_t fileInterval = 600;
  std::int32_t disconnectInterval = 28800;
  std::int32_t port = 5005;
  std::string lineEnd = "";
  std::int16_t maxCount = 0;
};

const ValueCase kValueCases[] = {
    // Missing keys take their defaults.
    {""},
    {"unrelated=1\n"},
    // The numeric value, rounded half to even.
    {"file_interval=90.5\n", 90},
    {"file_interval=91.5\n", 92},
    {"file_interval=2e3\n", 2000},
    {"file_interval=1 20\n", 120},
    {"file_interval=10 minutes\n", 10},
    {"file_interval=hourly\n", 0},
    {"file_interval=-5\n", -5},
    // A key present with an empty value reads as the empty text, which is 0.
    {"file_interval=\n", 0},
    {"disconnect_interval=3600\n", 600, 3600},
    {"disconnect_interval=2147483647\n", 600, 2147483647},
    // The port: the leading number only.
    {"local_port=5005abc\n", 600, 28800, 5005},
    {"local_port=12,5\n", 600, 28800, 12},
    {"local_port=65535\n", 600, 28800, 65535},
    // Any non-zero number gives the terminator, whatever its sign.
    {"append_return=1\n", 600, 28800, 5005, kCrLf},
    {"append_return=-1\n", 600, 28800, 5005, kCrLf},
    {"append_return=2\n", 600, 28800, 5005, kCrLf},
    {"append_return=0.5\n", 600, 28800, 5005, kCrLf},
    {"append_return=0\n", 600, 28800, 5005, ""},
    {"append_return=\n", 600, 28800, 5005, ""},
    {"append_return=yes\n", 600, 28800, 5005, ""},
    {"append_return=true\n", 600, 28800, 5005, ""},
    {"append_return=no\n", 600, 28800, 5005, ""},
    {"max_count=100\n", 600, 28800, 5005, "", 100},
    {"max_count=32767\n", 600, 28800, 5005, "", 32767},
    {"max_count=-1\n", 600, 28800, 5005, "", -1},
    // Names match regardless of case.
    {"FILE_INTERVAL=30\nMax_Count=7\n", 30, 28800, 5005, "", 7},
    // Of two like-named keys the first counts.
    {"file_interval=30\nfile_interval=40\n", 30},
};

TEST(ReadSettings, ConvertsEachKeyOrTakesItsDefault) {
  for (const auto& c : kValueCases) {
    SettingsRun run(c.lines);
    run.Read();
    SCOPED_TRACE(::testing::Message() << "lines=\"" << c.lines << "\"");
    EXPECT_EQ(run.settings.fileInterval, c.fileInterval);
    EXPECT_EQ(run.settings.disconnectInterval, c.disconnectInterval);
    EXPECT_EQ(run.settings.lineEnd, c.lineEnd);
    EXPECT_EQ(run.settings.maxCount, c.maxCount);
    EXPECT_EQ(run.settings.localPort, c.port);
    EXPECT_EQ(run.journal,
              (std::vector<std::string>{"ReadKey file_interval", "ReadKey disconnect_interval",
                                        "ReadKey local_port", "ReadKey append_return",
                                        "ReadKey max_count"}));
  }
}

TEST(ReadSettings, TakesDefaultsWhenTheSectionIsMissing) {
  SettingsFile file("[Sites]\nfile_interval=5\n");
  Settings settings;
  ReadSettings(*file.reader, settings);
  EXPECT_EQ(settings.fileInterval, 600);
  EXPECT_EQ(settings.disconnectInterval, 28800);
  EXPECT_EQ(settings.localPort, 5005);
  EXPECT_EQ(settings.lineEnd, "");
  EXPECT_EQ(settings.maxCount, 0);
}

struct FailureCase {
  const char* lines;
  std::int32_t number;  // of the error
  const char* key;      // that the error names
  std::vector<std::string> journal;
  // What the fields hold afterwards; nullopt: untouched.
  std::optional<std::int32_t> fileInterval = std::nullopt;
  std::optional<std::int32_t> disconnectInterval = std::nullopt;
  std::optional<std::string> lineEnd = std::nullopt;
};

const FailureCase kFailureCases[] = {
    // An overflow at the first key: nothing stored, nothing else read.
    {"file_interval=3000000000\n",
     RunTimeError::kOverflow,
     "file_interval",
     {"ReadKey file_interval"}},
    {"file_interval=1\ndisconnect_interval=-3000000000\n",
     RunTimeError::kOverflow,
     "disconnect_interval",
     {"ReadKey file_interval", "ReadKey disconnect_interval"},
     1},
    {"local_port=2147483648\n",
     RunTimeError::kOverflow,
     "local_port",
     {"ReadKey file_interval", "ReadKey disconnect_interval", "ReadKey local_port"},
     600,
     28800},
    // A port no socket takes, refused as a socket refuses it.
    {"local_port=70000\n",
     RunTimeError::kInvalidProperty,
     "local_port",
     {"ReadKey file_interval", "ReadKey disconnect_interval", "ReadKey local_port"},
     600,
     28800},
    {"local_port=-1\n",
     RunTimeError::kInvalidProperty,
     "local_port",
     {"ReadKey file_interval", "ReadKey disconnect_interval", "ReadKey local_port"},
     600,
     28800},
    // The last key fails after the four before it are stored.
    {"append_return=1\nmax_count=40000\n",
     RunTimeError::kOverflow,
     "max_count",
     {"ReadKey file_interval", "ReadKey disconnect_interval", "ReadKey local_port",
      "ReadKey append_return", "ReadKey max_count"},
     600,
     28800,
     kCrLf},
};

TEST(ReadSettings, RefusesAPortThatReadsAsZero) {
  const std::pair<const char*, const char*> cases[] = {
      // A port of 0 would give the listener and the UDP socket two random ports.
      {"local_port=0\n", "'0'"},
      // Texts that read as 0: empty, a word, a number cut short or rounded to 0.
      {"local_port=\n", "''"},
      {"local_port=any\n", "'any'"},
      {"local_port=0x1389\n", "'0x1389'"},
      {"local_port=0.4\n", "'0.4'"},
      {"local_port=-0.5\n", "'-0.5'"},
  };
  for (const auto& [lines, shown] : cases) {
    SettingsRun run(lines);
    SCOPED_TRACE(::testing::Message() << "lines=\"" << lines << "\"");
    try {
      run.Read();
      ADD_FAILURE() << "no error";
    } catch (const SettingError& e) {
      EXPECT_EQ(e.Number(), RunTimeError::kInvalidProperty);
      EXPECT_EQ(e.Key(), "local_port");
      EXPECT_EQ(e.Description(), "Invalid local_port: " + std::string(shown) +
                                     " (the port must lie within 1 to 65535)");
    }
    EXPECT_EQ(run.journal,
              (std::vector<std::string>{"ReadKey file_interval", "ReadKey disconnect_interval",
                                        "ReadKey local_port"}));
    EXPECT_EQ(run.settings.fileInterval, 600);
    EXPECT_EQ(run.settings.disconnectInterval, 28800);
    EXPECT_EQ(run.settings.lineEnd, "untouched");
  }
}

TEST(ReadSettings, StopsAtTheFirstFailureKeepingWhatWasStored) {
  for (const auto& c : kFailureCases) {
    SettingsRun run(c.lines);
    SCOPED_TRACE(::testing::Message() << "lines=\"" << c.lines << "\"");
    try {
      run.Read();
      ADD_FAILURE() << "no error";
    } catch (const SettingError& e) {
      EXPECT_EQ(e.Number(), c.number) << e.what();
      EXPECT_EQ(e.Key(), c.key) << e.what();
    }
    EXPECT_EQ(run.journal, c.journal);
    EXPECT_EQ(run.settings.fileInterval, c.fileInterval.value_or(-111));
    EXPECT_EQ(run.settings.disconnectInterval, c.disconnectInterval.value_or(-222));
    EXPECT_EQ(run.settings.lineEnd, c.lineEnd.value_or("untouched"));
    EXPECT_EQ(run.settings.maxCount, -333);
  }
}

}  // namespace
}  // namespace pbx
