/*
 * Answers lookups in one settings file from a parsed copy kept in memory. The first question after
 * a path is set loads the file, and later ones reuse the result, whether it was read, missing or
 * refused. Loading never throws: it stores the outcome and its text, and the lookups and the
 * outline turn a refusal into an exception each time they are asked, while the count only reflects
 * it. Even the count may load, and nothing here locks, so threads sharing a reader must take
 * turns.
 */
#include "platform/ini_reader.hpp"

#include <limits>
#include <new>
#include <utility>

#include "core/run_time_error.hpp"
#include "core/text.hpp"
#include "platform/ini_file.hpp"
#include "platform/ini_text.hpp"

namespace pbx::platform {
namespace {

using Outcome = IniFileContent::Outcome;

// Both platforms read the file with their own calls and parse it here, so that
// one settings file means the same on both.
class TextIniReader final : public IniReader {
 public:
  void SetPath(std::string path) override {
    path_ = std::move(path);
    // The old file's sections stay in memory until the next load clears them.
    loaded_ = false;
  }
  const std::string& Path() const override { return path_; }

  std::int32_t Count() noexcept override {
    Load();
    // A refused file has no entries counted, so it gives 1, like an empty file.
    if (outcome_ == Outcome::kMissing)
      return 0;
    return 1 + entryCount_;
  }

  std::string ReadKey(std::string_view section, std::string_view key,
                      std::string_view defaultText) override {
    if (const IniEntry* entry = EntryOf(section, key))
      return entry->value;
    return std::string(defaultText);
  }

  std::optional<IniEntry> FindKey(std::string_view section, std::string_view key) override {
    // The pointer leads into `sections_`, which a later load clears, so callers are handed copies.
    if (const IniEntry* entry = EntryOf(section, key))
      return *entry;
    return std::nullopt;
  }

  IniOutline Outline() override {
    Load();
    if (outcome_ == Outcome::kRefused)
      throw SystemError(failure_);
    return outline_;
  }

  std::vector<IniEntry> SectionEntries(std::string_view section) override {
    // A missing file leaves `sections_` empty, so it ends in the same "No section" error; for a
    // file that was read, the empty name is always found.
    const IniSection* found = Find(section);
    if (!found)
      throw SystemError("No section [" + std::string(section) + "] in " + path_);
    return found->entries;
  }

 private:
  void Load() noexcept {
    if (loaded_)
      return;
    // Set before the read, so that a failure is remembered too and not retried until SetPath is
    // called.
    loaded_ = true;
    sections_.clear();
    outline_ = {};
    entryCount_ = 0;
    try {
      IniFileContent content = ReadIniFile(path_);
      outcome_ = content.outcome;
      failure_ = std::move(content.failure);
      if (outcome_ != Outcome::kRead)
        return;
      sections_ = ParseIniText(DecodeIniBytes(content.bytes), &outline_);
    } catch (const std::bad_alloc&) {
      outcome_ = Outcome::kRefused;
      // The parser may have filled part of the outline before memory ran out; a refused file must
      // show none of it.
      sections_.clear();
      outline_ = {};
      // Building this text allocates as well, and an exception leaving a noexcept method would end
      // the process.
      try {
        failure_ = "Out of memory reading INI file: " + path_;
      } catch (const std::bad_alloc&) {
        failure_.clear();  // still refused, if without a text
      }
      return;
    }
    for (const auto& section : sections_) {
      // Keeps the total at most 2147483646, so that the 1 added by Count cannot overflow. Sections
      // of 5 and 3 entries give 8 here and 9 from Count.
      const auto room = std::numeric_limits<std::int32_t>::max() - 1 - entryCount_;
      entryCount_ += static_cast<std::int32_t>(
          std::min<std::size_t>(section.entries.size(), static_cast<std::size_t>(room)));
    }
  }

  // The section of that name; the nameless one before the first header takes
  // part like any other.
  const IniSection* Find(std::string_view name) {
    Load();
    if (outcome_ == Outcome::kRefused)
      throw SystemError(failure_);
    for (const auto& section : sections_) {
      if (EqualIgnoringAsciiCase(section.name, name))
        return &section;
    }
    return nullptr;
  }

  // Of two like-named keys the first counts.
  const IniEntry* EntryOf(std::string_view section, std::string_view key) {
    if (const IniSection* found = Find(section)) {
      for (const auto& entry : found->entries) {
        if (EqualIgnoringAsciiCase(entry.key, key))
          return &entry;
      }
    }
    return nullptr;
  }

  std::string path_;
  bool loaded_ = false;
  Outcome outcome_ = Outcome::kMissing;
  std::string failure_;
  std::vector<IniSection> sections_;
  IniOutline outline_;
  std::int32_t entryCount_ = 0;
};

}  // namespace

std::unique_ptr<IniReader> MakeIniReader() {
  return std::make_unique<TextIniReader>();
}

}  // namespace pbx::platform
