#include "platform/ini_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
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

TEST(IniReader, MissingFileCountsBelowOne) {
  TempFolder folder;
  std::filesystem::create_symlink(folder.Path() / "nowhere.ini", folder.Path() / "dangling.ini");
  auto reader = platform::MakeIniReader();
  for (const auto& path : {folder.Path() / "absent.ini", folder.Path() / "dangling.ini",
                           folder.Path() / "absent" / "pbxcollector.ini"}) {
    reader->SetPath(path.string());
    SCOPED_TRACE(path.string());
    EXPECT_LT(reader->Count(), 1);
    EXPECT_EQ(reader->Path(), path.string());
    EXPECT_EQ(reader->ReadKey("Sites", "1", "fallback"), "fallback");
    EXPECT_THROW(reader->SectionEntries("Sites"), RunTimeError);
  }
}

// A file that exists but cannot be used counts (so it is not "not found"),
// and every read names the path and the reason.
void ExpectRefused(platform::IniReader& reader, const std::string& expected) {
  EXPECT_GE(reader.Count(), 1);
  for (int call = 0; call < 2; ++call) {
    try {
      reader.ReadKey("TCP Server Service", "local_port", "5005");
      ADD_FAILURE() << "no error";
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.Number(), RunTimeError::kSystemError);
      EXPECT_EQ(e.Description(), expected);
    }
  }
  EXPECT_THROW(reader.SectionEntries("Sites"), RunTimeError);
}

struct RefusedCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  std::string reason;  // after "Can't read INI file: <path>: "
};

TEST(IniReader, AnExistingFileThatCannotBeReadIsRefusedWithTheSystemsReason) {
  const RefusedCase cases[] = {
      {"a folder", [](const auto& path) { std::filesystem::create_directory(path); },
       "Is a directory"},
      {"a link to a device",
       [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
       "not a regular file but a character device"},
      {"a link loop",
       [](const auto& path) { std::filesystem::create_symlink(path.filename(), path); },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto path = folder.Path() / "pbxcollector.ini";
    c.make(path);
    auto reader = platform::MakeIniReader();
    reader->SetPath(path.string());
    ExpectRefused(*reader, "Can't read INI file: " + path.string() + ": " + c.reason);
  }
}

TEST(IniReader, AFileWithoutReadPermissionIsRefused) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads a file of mode 000";
  SettingsFile file("[Sites]\n1=10.0.0.1\n");
  std::filesystem::permissions(file.path, std::filesystem::perms::none);
  ExpectRefused(*file.reader, "Can't read INI file: " + file.path + ": Permission denied");
}

TEST(IniReader, AFifoIsRefusedWithoutWaitingForAWriter) {
  TempFolder folder;
  const auto path = folder.Path() / "pbxcollector.ini";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto reader = platform::MakeIniReader();
  reader->SetPath(path.string());
  auto counted = std::async(std::launch::async, [&] { return reader->Count(); });
  if (counted.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader waits on the FIFO";
    // A writer that comes and goes lets the stuck open and read return.
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  counted.get();
  ExpectRefused(*reader,
                "Can't read INI file: " + path.string() + ": not a regular file but a FIFO");
}

TEST(IniReader, TakesAFileOfOneMebibyteAndRefusesOneByteMoreNamingItsSize) {
  const std::string head = "[TCP Server Service]\nlocal_port=6000\n;";
  const std::size_t limit = std::size_t{1} << 20;
  SettingsFile largest(head + std::string(limit - head.size() - 1, 'x') + "\n");
  EXPECT_EQ(largest.reader->ReadKey("TCP Server Service", "local_port", "5005"), "6000");

  SettingsFile larger(head + std::string(limit - head.size(), 'x') + "\n");
  ExpectRefused(*larger.reader, "INI file too large: " + larger.path +
                                    ": 1048577 bytes (the limit is 1048576 bytes, 1 MiB)");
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
      "[tcp server service]\nfile_interval=5\nLOCAL_PORT=8000\n");
  auto& reader = *file.reader;
  EXPECT_EQ(reader.ReadKey("TCP Server Service", "local_port", "5005"), "6000");
  EXPECT_EQ(reader.ReadKey("TCP SERVER SERVICE", "LOCAL_PORT", "5005"), "6000");
  EXPECT_EQ(reader.ReadKey("TCP Server Service", "empty", "default"), "");
  // A second like-named section adds its keys; the first of a name still counts.
  EXPECT_EQ(reader.ReadKey("TCP Server Service", "file_interval", "600"), "5");
  EXPECT_EQ(reader.ReadKey("Elsewhere", "local_port", "5005"), "5005");
}

TEST(IniReader, GivesEveryEntryOfLikeNamedSectionsInFileOrder) {
  SettingsFile file("[Sites]\n30=c\n4=a\n30=b\n[Other]\n1=x\n[SITES]\n2=y\n[Empty]\n");
  EXPECT_EQ(EntriesOf(*file.reader, "sites"),
            (Entries{{"30", "c"}, {"4", "a"}, {"30", "b"}, {"2", "y"}}));
  EXPECT_EQ(EntriesOf(*file.reader, "Empty"), Entries{});
  EXPECT_THROW(file.reader->SectionEntries("Missing"), RunTimeError);
}

// `ascii` as UTF-16 with its byte order mark.
std::string Utf16(std::string_view ascii, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : ascii) {
    bytes += bigEndian ? '\0' : c;
    bytes += bigEndian ? c : '\0';
  }
  return bytes;
}

struct SyntaxCase {
  std::string text;
  Entries sites;  // the entries of the section "Sites"
};

const SyntaxCase kSyntaxCases[] = {
    // Blanks around names and values go; inside a value they stay.
    {"[Sites]\n  12  =  10.0.0.12 , udp  \n", {{"12", "10.0.0.12 , udp"}}},
    {"[Sites]\n\t12\t=\t10.0.0.12\t\n", {{"12", "10.0.0.12"}}},
    // An indented line is an entry of its own, not a continuation.
    {"[Sites]\n12=10.0.0.12\n    13=10.0.0.13\n", {{"12", "10.0.0.12"}, {"13", "10.0.0.13"}}},
    // The first "=" splits; the rest belongs to the value. ":" separates nothing.
    {"[Sites]\n12:10.0.0.12\n13=a=b\n14=x:y\n15:a=b\n",
     {{"13", "a=b"}, {"14", "x:y"}, {"15:a", "b"}}},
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
    {"[Sites]\r1=a\r2=b\r", {{"1", "a"}, {"2", "b"}}},
    {"\xEF\xBB\xBF[Sites]\n1=a\n", {{"1", "a"}}},
    {Utf16("[Sites]\r1=a\r\n", false), {{"1", "a"}}},
    {Utf16("[Sites]\r1=a\r\n", true), {{"1", "a"}}},
    // A comment may be as long as it likes.
    {"[Sites]\n;\xEF\xBB\xBF\n1=a\n", {{"1", "a"}}},
};

TEST(IniReader, AcceptsTheDocumentedSyntax) {
  for (const auto& c : kSyntaxCases) {
    SettingsFile file(c.text);
    EXPECT_EQ(EntriesOf(*file.reader, "Sites"), c.sites)
        << "text=" << ::testing::PrintToString(c.text);
  }
}

TEST(IniReader, EntriesBeforeAnyHeaderBelongToTheNamelessSection) {
  SettingsFile file("a=1\n[Sites]\nb=2\n");
  EXPECT_EQ(EntriesOf(*file.reader, ""), (Entries{{"a", "1"}}));
  EXPECT_EQ(EntriesOf(*file.reader, "Sites"), (Entries{{"b", "2"}}));
}

TEST(IniReader, LongLinesAreReadWhole) {
  const std::string longComment = "; " + std::string(1000, 'x') + " a=b\n";
  const std::string longValue(5000, 'v');
  SettingsFile file("[S]\n" + longComment + "k=v\n1=" + longValue + "\n");
  EXPECT_EQ(EntriesOf(*file.reader, "S"), (Entries{{"k", "v"}, {"1", longValue}}));
  EXPECT_EQ(file.reader->ReadKey("S", "1", ""), longValue);
}

}  // namespace
}  // namespace pbx
