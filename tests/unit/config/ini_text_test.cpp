#include "platform/ini_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pbx::platform {
namespace {

// A section as the tests write it: name, then key/value pairs.
struct Expected {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  bool operator==(const Expected&) const = default;
};

std::vector<Expected> Parsed(std::string_view text) {
  std::vector<Expected> found;
  for (const IniSection& section : ParseIniText(text)) {
    Expected e{section.name, {}};
    for (const IniEntry& entry : section.entries)
      e.entries.emplace_back(entry.key, entry.value);
    found.push_back(std::move(e));
  }
  return found;
}

struct ParseCase {
  std::string text;
  std::vector<Expected> sections;  // the nameless one first
};

const ParseCase kParseCases[] = {
    // Like-named sections are one, in file order; the first header names it.
    {"[Sites]\n1=a\n[Other]\nx=1\n[SITES]\n2=b\n[sites]\n1=c\n",
     {{"", {}}, {"Sites", {{"1", "a"}, {"2", "b"}, {"1", "c"}}}, {"Other", {{"x", "1"}}}}},
    {"[TCP Server Service]\nlocal_port=6000\n[Sites]\n1=a\n[ tcp server service ]\nmax_count=5\n",
     {{"", {}},
      {"TCP Server Service", {{"local_port", "6000"}, {"max_count", "5"}}},
      {"Sites", {{"1", "a"}}}}},
    // An empty header section still exists; entries before any header are nameless.
    {"k=v\n[Empty]\n[Sites]\n", {{"", {{"k", "v"}}}, {"Empty", {}}, {"Sites", {}}}},
    {"[]\nk=v\n", {{"", {{"k", "v"}}}}},

    // Line ends: LF, CR LF, a lone CR, mixed, none at the end.
    {"[S]\n1=a\n2=b\n", {{"", {}}, {"S", {{"1", "a"}, {"2", "b"}}}}},
    {"[S]\r\n1=a\r\n2=b", {{"", {}}, {"S", {{"1", "a"}, {"2", "b"}}}}},
    {"[S]\r1=a\r2=b\r", {{"", {}}, {"S", {{"1", "a"}, {"2", "b"}}}}},
    {"[S]\r1=a\n2=b\r\n\r\r3=c", {{"", {}}, {"S", {{"1", "a"}, {"2", "b"}, {"3", "c"}}}}},
    {"[S]\n\r\n1=a\n\n", {{"", {}}, {"S", {{"1", "a"}}}}},

    // Only "=" separates a key from its value.
    {"[S]\n1:a\n2 : b\n", {{"", {}}, {"S", {}}}},
    {"[S]\n1:a=b\n2=x:y\n3=a=b\n", {{"", {}}, {"S", {{"1:a", "b"}, {"2", "x:y"}, {"3", "a=b"}}}}},
    {"[S]\n=v\nk=\n", {{"", {}}, {"S", {{"", "v"}, {"k", ""}}}}},
    {"[S]\nword\n", {{"", {}}, {"S", {}}}},

    // Blanks: around names and values they go, inside they stay.
    {"[S]\n \t1 \t= \ta b \t\n", {{"", {}}, {"S", {{"1", "a b"}}}}},
    {"[S]\n\v1=a\f\n", {{"", {}}, {"S", {{"1", "a"}}}}},

    // Comments: first on a line, or a ";" after a blank.
    {"[S]\n;1=a\n#2=b\n  ; 3=c\n", {{"", {}}, {"S", {}}}},
    {"[S]\n1=a ; note\n2=a;b\n3=a\t;x\n4= ;x\n5=a # b\n",
     {{"", {}}, {"S", {{"1", "a"}, {"2", "a;b"}, {"3", "a"}, {"4", ""}, {"5", "a # b"}}}}},
    {"[S]\nk ;x=v\n", {{"", {}}, {"S", {}}}},

    // Headers: text after "]" ignored; without "]" the line is ignored.
    {"[S] trailing\n1=a\n", {{"", {}}, {"S", {{"1", "a"}}}}},
    {"[S]\n1=a\n[T\n2=b\n[U ; x]\n3=c\n", {{"", {}}, {"S", {{"1", "a"}, {"2", "b"}, {"3", "c"}}}}},

    // No quoting; no length limit.
    {"[S]\n1=\"a\"\n2='b'\n", {{"", {}}, {"S", {{"1", "\"a\""}, {"2", "'b'"}}}}},
    {"[S]\n1=" + std::string(10000, 'v') + "\n",
     {{"", {}}, {"S", {{"1", std::string(10000, 'v')}}}}},
};

TEST(ParseIniText, ReadsSectionsAndEntriesByTheSharedRules) {
  for (const auto& c : kParseCases) {
    EXPECT_EQ(Parsed(c.text), c.sections) << "text=" << ::testing::PrintToString(c.text);
  }
}

// Every line end counts a line, comments and blank lines too, so that a person
// finds each entry, header and passed-over line where the number says.
TEST(ParseIniText, KeepsTheLineOfEveryEntryHeaderAndPassedOverLine) {
  using Kind = IniIgnoredLine::Kind;
  IniOutline outline;
  const auto sections = ParseIniText(
      "top=1\r\n; comment\r\n\r\n[A]\ra=1\n  [ b ] ; x\nbare word\n[c\nb=2\n[a]\na=3\n", &outline);
  ASSERT_EQ(sections.size(), 3u);
  auto lines = [](const IniSection& section) {
    std::vector<std::int32_t> found;
    for (const auto& entry : section.entries)
      found.push_back(entry.line);
    return found;
  };
  EXPECT_EQ(lines(sections[0]), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(lines(sections[1]), (std::vector<std::int32_t>{5, 11}));
  EXPECT_EQ(lines(sections[2]), (std::vector<std::int32_t>{9}));
  ASSERT_EQ(outline.headers.size(), 3u);
  EXPECT_EQ(outline.headers[0].name, "A");
  EXPECT_EQ(outline.headers[0].line, 4);
  EXPECT_EQ(outline.headers[1].name, "b");
  EXPECT_EQ(outline.headers[1].line, 6);
  EXPECT_EQ(outline.headers[2].name, "a");
  EXPECT_EQ(outline.headers[2].line, 10);
  ASSERT_EQ(outline.ignored.size(), 2u);
  EXPECT_EQ(outline.ignored[0].line, 7);
  EXPECT_EQ(outline.ignored[0].text, "bare word");
  EXPECT_EQ(outline.ignored[0].kind, Kind::kNoEquals);
  EXPECT_EQ(outline.ignored[1].line, 8);
  EXPECT_EQ(outline.ignored[1].text, "[c");
  EXPECT_EQ(outline.ignored[1].kind, Kind::kUnclosedHeader);
}

struct DecodeCase {
  std::string bytes;
  std::string text;
};

const DecodeCase kDecodeCases[] = {
    // Without a mark: byte for byte, whatever the bytes.
    {"", ""},
    {"[S]\n1=a\n", "[S]\n1=a\n"},
    {"k=M\xFCller", "k=M\xFCller"},
    {"k=M\xC3\xBCller", "k=M\xC3\xBCller"},
    {std::string("a\0b", 3), std::string("a\0b", 3)},
    // A UTF-8 mark goes.
    {"\xEF\xBB\xBFk=v", "k=v"},
    {"\xEF\xBB\xBF", ""},
    // UTF-16 little-endian: ASCII, non-ASCII as UTF-8, a pair, broken pairs.
    {"\xFF\xFE", ""},
    {std::string("\xFF\xFEk\0=\0v\0\r\0\n\0", 12), "k=v\r\n"},
    {std::string("\xFF\xFEk\0=\0\xFC\0\xAC\x20", 10), "k=\xC3\xBC\xE2\x82\xAC"},
    {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
    {std::string("\xFF\xFE\x3D\xD8k\0", 6), "\xEF\xBF\xBDk"},
    {std::string("\xFF\xFE\x00\xDEk\0", 6), "\xEF\xBF\xBDk"},
    {std::string("\xFF\xFEk\0v", 5), "k"},
    // UTF-16 big-endian.
    {std::string("\xFE\xFF\0k\0=\0v", 8), "k=v"},
    {std::string("\xFE\xFF\0k\0=\0\xFC\x20\xAC", 10), "k=\xC3\xBC\xE2\x82\xAC"},
    {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
};

TEST(DecodeIniBytes, TurnsUtf16IntoUtf8AndTakesOtherFilesAsTheyAre) {
  for (const auto& c : kDecodeCases) {
    EXPECT_EQ(DecodeIniBytes(c.bytes), c.text) << "bytes=" << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace pbx::platform
