#include "platform/ini_reader.hpp"

#include <ini.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/run_time_error.hpp"
#include "core/text.hpp"

namespace pbx::platform {
namespace {

struct Section {
  std::string name;
  std::vector<IniEntry> entries;
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// The name of a "[name]" line, or nothing when the line has no "]" before an
// inline comment (a ";" after a blank), which is the library's own rule.
std::optional<std::string_view> SectionName(std::string_view line) {
  bool afterBlank = false;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == ']')
      return TrimBlanks(line.substr(1, i - 1));
    if (afterBlank && line[i] == ';')
      return std::nullopt;
    afterBlank = IsBlank(line[i]);
  }
  return std::nullopt;
}

// The library sees the file only through this feed. It gets every line already
// stripped of its leading blanks, so that an indented line is never taken as the
// continuation of the previous value, and comments and broken headers as empty
// lines, so that a long comment never meets the library's line limit. Sections
// are tracked here because the library reports a section only through its
// entries, and an empty section must still be found.
struct Feed {
  std::string_view rest;  // the file text not yet handed over
  std::size_t lineNumber = 0;
  std::size_t overlongLine = 0;  // the first line too long for the library, 0: none
  std::size_t lineLimit = 0;     // the longest line the library takes whole
  std::vector<Section> sections{Section{}};
  std::int32_t entryCount = 0;
  bool outOfMemory = false;  // no exception may cross the library's C frames
};

void CopyLine(char* buffer, std::string_view line) {
  line.copy(buffer, line.size());
  buffer[line.size()] = '\n';
  buffer[line.size() + 1] = '\0';
}

// Hands the library the next line of the file, or nothing at its end.
char* FeedLine(Feed& feed, char* buffer, int size) {
  if (feed.rest.empty() || size < 2)
    return nullptr;
  const std::size_t end = feed.rest.find('\n');
  std::string_view line = feed.rest.substr(0, end);
  feed.rest.remove_prefix(end == std::string_view::npos ? feed.rest.size() : end + 1);
  if (++feed.lineNumber == 1 && line.starts_with("\xEF\xBB\xBF"))
    line.remove_prefix(3);
  line = TrimBlanks(line);

  if (line.empty() || line.front() == ';' || line.front() == '#')
    line = {};
  if (!line.empty() && line.front() == '[') {
    const auto name = SectionName(line);
    if (name) {
      feed.sections.push_back(Section{std::string(*name), {}});
    } else {
      line = {};
    }
  }
  // The library's buffer must also hold the line feed and the terminator.
  const std::size_t limit = static_cast<std::size_t>(size) - 2;
  if (line.size() > limit) {
    if (feed.overlongLine == 0) {
      feed.overlongLine = feed.lineNumber;
      feed.lineLimit = limit;
    }
    line = {};
  }
  CopyLine(buffer, line);
  return buffer;
}

char* NextLine(char* buffer, int size, void* stream) noexcept {
  auto& feed = *static_cast<Feed*>(stream);
  try {
    return FeedLine(feed, buffer, size);
  } catch (const std::bad_alloc&) {
    feed.outOfMemory = true;
    return nullptr;
  }
}

int TakeEntry(void* user, const char* /*section: tracked by the feed*/, const char* name,
              const char* value) noexcept {
  auto& feed = *static_cast<Feed*>(user);
  try {
    feed.sections.back().entries.push_back(IniEntry{name, value ? value : ""});
  } catch (const std::bad_alloc&) {
    feed.outOfMemory = true;
    return 0;
  }
  if (feed.entryCount < std::numeric_limits<std::int32_t>::max())
    ++feed.entryCount;
  return 1;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return std::nullopt;
  std::string text;
  char block[4096];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file.get())) > 0)
    text.append(block, got);
  if (std::ferror(file.get()))
    return std::nullopt;  // a folder, for one
  return text;
}

class InihReader final : public IniReader {
 public:
  void SetPath(std::string path) override {
    path_ = std::move(path);
    parsed_ = false;
  }
  const std::string& Path() const override { return path_; }

  std::int32_t Count() override {
    Parse();
    return readable_ ? 1 + entryCount_ : 0;
  }

  std::string ReadKey(std::string_view section, std::string_view key,
                      std::string_view defaultText) override {
    const Section* found = Find(section);
    if (found) {
      for (const auto& entry : found->entries) {
        if (EqualIgnoringAsciiCase(entry.key, key))
          return entry.value;
      }
    }
    return std::string(defaultText);
  }

  std::vector<IniEntry> SectionEntries(std::string_view section) override {
    const Section* found = Find(section);
    if (!found) {
      throw SystemError("No section [" + std::string(section) + "] in " + path_);
    }
    return found->entries;
  }

 private:
  void Parse() {
    if (parsed_)
      return;
    sections_.clear();
    entryCount_ = 0;
    failure_.clear();
    parsed_ = true;
    const auto text = ReadWholeFile(path_);
    readable_ = text.has_value();
    if (!readable_)
      return;
    Feed feed{*text};
    // Lines the library finds malformed are skipped; it still reads the rest.
    if (ini_parse_stream(NextLine, &feed, TakeEntry, &feed) < 0 || feed.outOfMemory) {
      failure_ = "Out of memory reading the settings file: " + path_;
    } else if (feed.overlongLine != 0) {
      failure_ = "Line " + std::to_string(feed.overlongLine) +
                 " of the settings file is longer than " + std::to_string(feed.lineLimit) +
                 " characters: " + path_;
    }
    sections_ = std::move(feed.sections);
    entryCount_ = feed.entryCount;
  }

  // The first section of that name; the nameless one before the first header
  // takes part like any other.
  const Section* Find(std::string_view name) {
    Parse();
    if (!failure_.empty())
      throw SystemError(failure_);
    for (const auto& section : sections_) {
      if (EqualIgnoringAsciiCase(section.name, name))
        return &section;
    }
    return nullptr;
  }

  std::string path_;
  bool parsed_ = false;
  bool readable_ = false;
  std::vector<Section> sections_;
  std::int32_t entryCount_ = 0;
  std::string failure_;  // why the file cannot be used although it was read
};

}  // namespace

std::unique_ptr<IniReader> MakeIniReader() {
  return std::make_unique<InihReader>();
}

}  // namespace pbx::platform
