#include "forward/cursor_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>
#include <system_error>

#include "core/run_time_error.hpp"
#include "platform/bounded_file.hpp"
#include "platform/file_system.hpp"

namespace pbx::forward {
namespace {

constexpr std::string_view kHeader =
    "# pbxcollector forwarding cursors: <file base name> <bytes acknowledged>";
constexpr std::string_view kWhat = "Forwarding cursor file";
constexpr int kMostAsideTries = 99;

// Why `line` is no "<file> <bytes>" line; empty when it is one.
std::string_view WhatIsWrong(std::string_view line) {
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos)
    return "no byte count after the file name";
  if (space == 0)
    return "no file name before the byte count";
  const std::string_view count = line.substr(space + 1);
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), bytes);
  if (count.empty() || error != std::errc{} || end != count.data() + count.size())
    return "the byte count is not a whole number";
  return {};
}

RunTimeError Failure(std::string_view operation, const std::string& path, int code) {
  return OsError(operation, path, code, std::generic_category().message(code));
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t done = ::write(fd, text.data(), text.size());
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0)
      throw Failure("Can't write", path, errno);
    text.remove_prefix(static_cast<std::size_t>(done));
  }
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

}  // namespace

CursorFile ReadCursorFile(const std::string& path) {
  CursorFile result;
  const platform::BoundedFile read = platform::ReadBoundedFile(path, kCursorFileLimit);
  if (read.outcome == platform::BoundedFile::Outcome::kMissing)
    return result;
  if (read.Refused()) {
    result.problem = platform::BoundedFileText(kWhat, path, read, kCursorFileLimit);
    result.asideTag = "unreadable";
    return result;
  }
  std::string_view text = read.bytes;
  for (int number = 1; !text.empty(); ++number) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#')
      continue;
    const std::string_view wrong = WhatIsWrong(line);
    if (!wrong.empty()) {
      result.cursors.clear();
      result.problem = std::string(kWhat) + " " + path + " line " + std::to_string(number) +
                       " is not '<file> <bytes>' (" + std::string(wrong) + ")";
      result.asideTag = "bad-line-" + std::to_string(number);
      return result;
    }
    const auto space = line.rfind(' ');
    std::uint64_t bytes = 0;
    std::from_chars(line.data() + space + 1, line.data() + line.size(), bytes);
    result.cursors[std::string(line.substr(0, space))] = bytes;
  }
  return result;
}

Cursors LoadCursors(const std::string& path) {
  CursorFile read = ReadCursorFile(path);
  if (!read.problem.empty())
    throw SystemError(read.problem);
  return std::move(read.cursors);
}

std::string SetCursorFileAside(const std::string& path, std::string_view tag, const std::tm& now) {
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &now);
  const std::string first = path + "." + std::string(tag) + "-" + std::string(stamp, length);
  const auto files = platform::MakeFileSystem();
  for (int n = 1; n <= kMostAsideTries; ++n) {
    const std::string aside = n == 1 ? first : first + "-" + std::to_string(n);
    if (files->FileExists(aside))
      continue;
    try {
      files->RenameNoReplace(path, aside);
      return aside;
    } catch (const RunTimeError&) {
      // Taken in the meantime: the next name. Any other failure is the
      // system's to tell.
      if (!files->FileExists(aside) || n == kMostAsideTries)
        throw;
    }
  }
  throw SystemError("Can't set " + path + " aside: every name up to " + first + "-" +
                    std::to_string(kMostAsideTries) + " is taken");
}

void SaveCursors(const std::string& path, const Cursors& cursors) {
  std::string text(kHeader);
  text += '\n';
  for (const auto& [file, bytes] : cursors) {
    text += file;
    text += ' ';
    text += std::to_string(bytes);
    text += '\n';
  }
  const std::string temporary = path + ".tmp";
  {
    Fd fd{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (fd.fd < 0)
      throw Failure("Can't create", temporary, errno);
    WriteAll(fd.fd, text, temporary);
    if (::fsync(fd.fd) != 0)
      throw Failure("Can't flush", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    throw Failure("Can't rename over", path, errno);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0)
    ::fsync(dir.fd);
}

}  // namespace pbx::forward
