// The table of entry kinds, and the two places outside the code that must
// follow it: the Windows message resource and the operations guide.
#include "core/event_ids.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace pbx {
namespace {

// A file that cannot be opened yields an empty string, which the callers assert against. Binary
// mode keeps line endings as stored, hence the optional "\r" in the message pattern.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(PBX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Kinds not listed here must keep their ids out of 108 to 110.
bool IsClassic(EventKind kind) {
  return kind == EventKind::kClassicWarning || kind == EventKind::kClassicError ||
         kind == EventKind::kClassicInformation;
}

TEST(EventIds, TheClassicKindsKeep108To110) {
  EXPECT_EQ(EventIdOf(EventKind::kClassicWarning), 108);
  EXPECT_EQ(EventIdOf(EventKind::kClassicError), 109);
  EXPECT_EQ(EventIdOf(EventKind::kClassicInformation), 110);
}

TEST(EventIds, EveryKindHasAnIdAndAMessageIdOfItsOwn) {
  std::set<std::int32_t> ids;
  std::set<std::string_view> messageIds;
  static const std::regex kHex128("[0-9a-f]{32}");
  for (const EventKindIds& row : kEventKinds) {
    SCOPED_TRACE(std::string(row.name));
    // insert reports false in second when the value was there already, which is how a repeated id
    // shows up.
    EXPECT_TRUE(ids.insert(row.id).second) << "id " << row.id << " given twice";
    EXPECT_TRUE(messageIds.insert(row.messageId).second) << row.messageId << " given twice";
    // regex_match has to cover the whole text, so exactly 32 lowercase hex digits pass.
    EXPECT_TRUE(std::regex_match(std::string(row.messageId), kHex128)) << row.messageId;
    if (!IsClassic(row.kind)) {
      EXPECT_TRUE(row.id < 108 || row.id > 110) << "a new kind shares a classic id: " << row.id;
    }
    // Compares addresses, so IdsOf must return a reference to the row in kEventKinds itself, not
    // to a copy.
    EXPECT_EQ(&IdsOf(row.kind), &row);
    EXPECT_EQ(KindOfId(row.id), row.kind);
    EXPECT_FALSE(row.name.empty());
  }
  EXPECT_EQ(KindOfId(0), std::nullopt);
  EXPECT_EQ(KindOfId(107), std::nullopt);
}

TEST(EventIds, TheWindowsMessageResourceHoldsATextForEveryIdAndNoOther) {
  const std::string mc = ReadSource("packaging/windows/messages.mc");
  ASSERT_FALSE(mc.empty()) << "packaging/windows/messages.mc not found";
  // A message counts only if its text is the single line "%1" followed by a line starting with a
  // full stop. The lines between id and text may hold no full stop, or the entry is not found and
  // its id is missing below.
  static const std::regex kMessage("MessageId=(\\d+)\r?\n[^.]*?\r?\n%1\r?\n\\.");
  std::set<std::int32_t> inResource;
  for (auto it = std::sregex_iterator(mc.begin(), mc.end(), kMessage); it != std::sregex_iterator();
       ++it) {
    // Repeats are caught here, because the set comparison at the end could not show them.
    EXPECT_TRUE(inResource.insert(std::stoi((*it)[1])).second) << "twice: " << (*it)[1];
  }
  std::set<std::int32_t> inTable;
  for (const EventKindIds& row : kEventKinds)
    inTable.insert(row.id);
  EXPECT_EQ(inResource, inTable);
}

TEST(EventIds, TheOperationsGuideListsEveryKindWithBothIds) {
  const std::string guide = ReadSource("docs/operations.md");
  ASSERT_FALSE(guide.empty()) << "docs/operations.md not found";
  // Rows of the table of ids: "| 120 | `395312bf...` | ...".
  static const std::regex kRow("\n\\| (\\d+) \\| `([0-9a-f]{32})` \\|");
  std::set<std::pair<std::int32_t, std::string>> listed;
  // The row pattern starts with a line break, so it matches only at the start of a line.
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), kRow);
       it != std::sregex_iterator(); ++it) {
    listed.emplace(std::stoi((*it)[1]), (*it)[2]);
  }
  std::set<std::pair<std::int32_t, std::string>> table;
  for (const EventKindIds& row : kEventKinds)
    table.emplace(row.id, std::string(row.messageId));
  // Comparing pairs also catches two kinds whose message ids were swapped in the guide.
  EXPECT_EQ(listed, table);
}

}  // namespace
}  // namespace pbx
