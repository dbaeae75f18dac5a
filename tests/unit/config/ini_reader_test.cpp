#include "platform/ini_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/run_time_error.hpp"
#include "settings_file.hpp"

namespace pbx {
namespace {

using platform::IniEntry;
using testing::SettingsFile;
using testing::TempFolder;
using testing::WriteFile;

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries EntriesOf(platform::IniReader& reader, std::string_view section) {
  Entries found;
  for (const IniEntry& e : reader.SectionEntries(section))
    found.emplace_back(e.key, e.value);
  return found;
}

TEST(IniReader, MissingOrUnreadableFileCountsBelowOne) {
  TempFolder folder;
  auto reader = platform::MakeIniReader();
  for (const auto& path : {folder.Path() / "absent.ini", folder.Path()}) {
    reader->SetPath(path.string());
    SCOPED_TRACE(path.string());
    EXPECT_LT(reader->Count(), 1);
    EXPECT_EQ(reader->Path(), path.string());
    EXPECT_EQ(reader->ReadKey("Sites", "1", "fallback"), "fallback");
    EXPECT_THROW(reader->SectionEntries("Sites"), RunTimeError);
  }
}

TEST(IniReader, AnyExistingFileCountsAtLeastOne) {
  for (const std::string text : {"", "\n", "; only a comment\n", "[Sites]\n", "a=1\nb=2\n"}) {
    SettingsFile file(text);
    EXPECT_GE(file.reader->Count(), 1) << "text=\"" << text << "\"";
  }
}

TEST(IniReader, ReadsTheFileAtTheFirstCallAfterSetPathOnly) {
  TempFolder folder;
  const auto path = folder.Path() / "pbxcollector.ini";
  auto reader = platform::MakeIniReader();
  reader->SetPath(path.string());
  WriteFile(path, "[S]\nk=before\n");  // after SetPath, before the first call
  EXPECT_GE(reader->Count(), 1);
  WriteFile(path, "[S]\nk=after\n");
  EXPECT_EQ(reader->ReadKey("S", "k", ""), "before");
  reader->SetPath(path.string());
  EXPECT_EQ(reader->ReadKey("S", "k", ""), "after");
}

TEST(IniReader, FindsKeysRegardlessOfCaseAndTakesTheFirst) {
  SettingsFile file(
      "[TCP Server Service]\nLocal_Port=6000\nlocal_port=7000\nempty=\n"
      "[tcp server service]\nfile_interval=5\n");
  auto& reader = *file.reader;
  EXPECT_EQ(reader.ReadKey("TCP Server Service", "local_port", "5005"), "6000");
  EXPECT_EQ(reader.ReadKey("TCP SERVER SERVICE", "LOCAL_PORT", "5005"), "6000");
  EXPECT_EQ(reader.ReadKey("TCP Server Service", "empty", "default"), "");
  // The second like-named section is not read at all.
  EXPECT_EQ(reader.ReadKey("TCP Server Service", "file_interval", "600"), "600");
  EXPECT_EQ(reader.ReadKey("Elsewhere", "local_port", "5005"), "5005");
}

TEST(IniReader, GivesEveryEntryOfTheFirstSectionInFileOrder) {
  SettingsFile file("[Sites]\n30=c\n4=a\n30=b\n[Other]\n1=x\n[SITES]\n2=y\n[Empty]\n");
  EXPECT_EQ(EntriesOf(*file.reader, "sites"), (Entries{{"30", "c"}, {"4", "a"}, {"30", "b"}}));
  EXPECT_EQ(EntriesOf(*file.reader, "Empty"), Entries{});
  EXPECT_THROW(file.reader->SectionEntries("Missing"), RunTimeError);
}

struct SyntaxCase {
  const char* text;
  Entries sites;  // the entries of the section "Sites"
};

const SyntaxCase kSyntaxCases[] = {
    // Blanks around names and values go; inside a value they stay.
    {"[Sites]\n  12  =  10.0.0.12 , udp  \n", {{"12", "10.0.0.12 , udp"}}},
    {"[Sites]\n\t12\t=\t10.0.0.12\t\n", {{"12", "10.0.0.12"}}},
    // An indented line is an entry of its own, not a continuation.
    {"[Sites]\n12=10.0.0.12\n    13=10.0.0.13\n", {{"12", "10.0.0.12"}, {"13", "10.0.0.13"}}},
    // The first "=" or ":" splits; the rest belongs to the value.
    {"[Sites]\n12:10.0.0.12\n13=a=b\n14=x:y\n",
     {{"12", "10.0.0.12"}, {"13", "a=b"}, {"14", "x:y"}}},
    {"[Sites]\n=10.0.0.1\n", {{"", "10.0.0.1"}}},
    // Comments: ";" or "#" first on a line, ";" after a blank inside one.
    {"[Sites]\n; 1=10.0.0.1\n# 2=10.0.0.2\n3=10.0.0.3 ; head office\n4=10.0.0.4;x\n",
     {{"3", "10.0.0.3"}, {"4", "10.0.0.4;x"}}},
    {"[Sites]\n5=10.0.0.5 # not a comment\n", {{"5", "10.0.0.5 # not a comment"}}},
    // No quoting.
    {"[Sites]\n6=\"10.0.0.6\"\n", {{"6", "\"10.0.0.6\""}}},
    // Section headers: blanks inside the brackets go, text after them is ignored.
    {"[ Sites ]\n1=a\n", {{"1", "a"}}},
    {"[Sites] ; the exchanges\n1=a\n", {{"1", "a"}}},
    // A header without its "]" is ignored and the section before goes on.
    {"[Sites]\n1=a\n[Other\n2=b\n", {{"1", "a"}, {"2", "b"}}},
    {"[Sites]\n1=a\n[Other ; x]\n2=b\n", {{"1", "a"}, {"2", "b"}}},
    // A line with neither "=" nor ":" is ignored.
    {"[Sites]\n10.0.0.1\n2=b\n", {{"2", "b"}}},
    // Line ends, the byte order mark and a last line without its line feed.
    {"[Sites]\r\n1=a\r\n2=b", {{"1", "a"}, {"2", "b"}}},
    {"\xEF\xBB\xBF[Sites]\n1=a\n", {{"1", "a"}}},
    // A comment may be as long as it likes.
    {"[Sites]\n;\xEF\xBB\xBF\n1=a\n", {{"1", "a"}}},
};

TEST(IniReader, AcceptsTheDocumentedSyntax) {
  for (const auto& c : kSyntaxCases) {
    SettingsFile file(c.text);
    EXPECT_EQ(EntriesOf(*file.reader, "Sites"), c.sites) << "text=\"" << c.text << "\"";
  }
}

TEST(IniReader, EntriesBeforeAnyHeaderBelongToTheNamelessSection) {
  SettingsFile file("a=1\n[Sites]\nb=2\n");
  EXPECT_EQ(EntriesOf(*file.reader, ""), (Entries{{"a", "1"}}));
  EXPECT_EQ(EntriesOf(*file.reader, "Sites"), (Entries{{"b", "2"}}));
}

TEST(IniReader, LongCommentsAreReadAndLongEntriesRefused) {
  const std::string longComment = "; " + std::string(1000, 'x') + " a=b\n";
  SettingsFile comments("[Sites]\n" + longComment + "1=" + std::string(196, 'v') + "\n");
  EXPECT_EQ(EntriesOf(*comments.reader, "Sites"), (Entries{{"1", std::string(196, 'v')}}));

  // 199 characters: the library would cut the line in two.
  SettingsFile entries("[S]\nk=v\n1=" + std::string(197, 'v') + "\n");
  EXPECT_GE(entries.reader->Count(), 1);
  for (int call = 0; call < 2; ++call) {
    try {
      entries.reader->ReadKey("S", "k", "");
      ADD_FAILURE() << "no error";
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
      EXPECT_EQ(e.Description(),
                "Line 3 of the settings file is longer than 198 characters: " + entries.path);
    }
  }
  EXPECT_THROW(entries.reader->SectionEntries("S"), RunTimeError);
}

}  // namespace
}  // namespace pbx
