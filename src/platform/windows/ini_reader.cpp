// The settings file through Windows' own profile calls, which is how Windows
// programs have always read INI files.
//
// The contract of IniReader holds (names match regardless of case, the first of
// two like-named keys or sections counts, an empty value is the empty text).
// Where the file syntax differs from the Linux reader's:
// - A file without a byte-order mark is read in the system's ANSI code page,
//   one with a UTF-16 mark as UTF-16; texts come back as UTF-8. Names match
//   regardless of case beyond A to Z too.
// - Only "=" separates a key from its value (not ":"). Inline comments are cut
//   as on Linux, so one settings file reads alike on both: a ";" after a blank
//   ends the value ("a = b ; c" reads "b", "a = b;c" reads "b;c").
// - ReadKey gives a value written in matching quotes ("x" or 'x') without them;
//   SectionEntries keeps quotes as written.
// - SectionEntries skips lines that begin with ";" or "#" and lines without "=",
//   as the Linux reader does.
// - Lines have no length limit, so nothing is refused for its length.
// - Count is 1 while the file can be opened for reading, else 0.
#include "platform/ini_reader.hpp"

#include <windows.h>

#include "core/run_time_error.hpp"
#include "platform/windows/handles.hpp"
#include "platform/windows/wide_text.hpp"

namespace pbx::platform {
namespace {

using windows::Narrow;
using windows::Widen;

constexpr DWORD kFirstBuffer = 4096;
// The calls cut their answer silently when the buffer is short; a buffer grows
// until the answer fits, up to this many characters (far past any real file).
constexpr DWORD kLastBuffer = 1u << 26;

// Calls `read(buffer, size)` with growing buffers until the answer is shorter
// than `size - margin`, the length the calls give for a cut answer.
template <typename Read>
std::wstring ReadWhole(Read read, DWORD margin) {
  std::wstring buffer;
  for (DWORD size = kFirstBuffer;; size *= 4) {
    buffer.assign(size, L'\0');
    const DWORD length = read(buffer.data(), size);
    if (length < size - margin || size >= kLastBuffer) {
      buffer.resize(length);
      return buffer;
    }
  }
}

// The strings of a list ended by two NULs, as the calls give them.
std::vector<std::wstring_view> SplitList(std::wstring_view list) {
  std::vector<std::wstring_view> items;
  while (!list.empty()) {
    const std::size_t end = list.find(L'\0');
    const std::wstring_view item = list.substr(0, end);
    if (!item.empty())
      items.push_back(item);
    if (end == std::wstring_view::npos)
      break;
    list.remove_prefix(end + 1);
  }
  return items;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool Contains(const std::vector<std::wstring_view>& names, std::wstring_view name) {
  for (const std::wstring_view candidate : names) {
    if (SameName(candidate, name))
      return true;
  }
  return false;
}

std::wstring_view TrimBlanks(std::wstring_view text) {
  const std::size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring_view::npos)
    return {};
  const std::size_t last = text.find_last_not_of(L" \t");
  return text.substr(first, last - first + 1);
}

// The value without an inline comment: a ";" that follows a blank ends it.
std::wstring_view WithoutInlineComment(std::wstring_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == L';' && (value[i - 1] == L' ' || value[i - 1] == L'\t')) {
      return TrimBlanks(value.substr(0, i));
    }
  }
  return value;
}

// The calls look a bare file name up in the Windows folder; a full path keeps
// them on the file that was meant.
std::wstring FullPath(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0)
    return wide;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed)
    return wide;
  full.resize(length);
  return full;
}

class WindowsIniReader final : public IniReader {
 public:
  void SetPath(std::string path) override {
    path_ = std::move(path);
    file_ = FullPath(path_);
  }

  const std::string& Path() const override { return path_; }

  std::int32_t Count() override {
    HANDLE file = CreateFileW(file_.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return 0;
    CloseHandle(file);
    return 1;
  }

  std::string ReadKey(std::string_view section, std::string_view key,
                      std::string_view defaultText) override {
    const std::wstring wideSection = Widen(section);
    const std::wstring wideKey = Widen(key);
    // The call would return the default with its trailing blanks cut; asking
    // for the key names first hands the default back exactly as given.
    const std::wstring names = ReadWhole(
        [&](wchar_t* buffer, DWORD size) {
          return GetPrivateProfileStringW(wideSection.c_str(), nullptr, L"", buffer, size,
                                          file_.c_str());
        },
        2);
    if (!Contains(SplitList(names), wideKey))
      return std::string(defaultText);
    const std::wstring value = ReadWhole(
        [&](wchar_t* buffer, DWORD size) {
          return GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), L"", buffer, size,
                                          file_.c_str());
        },
        1);
    return Narrow(WithoutInlineComment(value));
  }

  std::vector<IniEntry> SectionEntries(std::string_view section) override {
    const std::wstring wideSection = Widen(section);
    const std::wstring sections = ReadWhole(
        [&](wchar_t* buffer, DWORD size) {
          return GetPrivateProfileSectionNamesW(buffer, size, file_.c_str());
        },
        2);
    if (!Contains(SplitList(sections), wideSection)) {
      throw SystemError("No section [" + std::string(section) + "] in " + path_);
    }
    const std::wstring lines = ReadWhole(
        [&](wchar_t* buffer, DWORD size) {
          return GetPrivateProfileSectionW(wideSection.c_str(), buffer, size, file_.c_str());
        },
        2);
    std::vector<IniEntry> entries;
    for (const std::wstring_view line : SplitList(lines)) {
      const std::wstring_view text = TrimBlanks(line);
      if (text.empty() || text.front() == L';' || text.front() == L'#')
        continue;
      const std::size_t equals = text.find(L'=');
      if (equals == std::wstring_view::npos)
        continue;
      entries.push_back({Narrow(TrimBlanks(text.substr(0, equals))),
                         Narrow(WithoutInlineComment(TrimBlanks(text.substr(equals + 1))))});
    }
    return entries;
  }

 private:
  std::string path_;
  std::wstring file_;
};

}  // namespace

std::unique_ptr<IniReader> MakeIniReader() {
  return std::make_unique<WindowsIniReader>();
}

}  // namespace pbx::platform
