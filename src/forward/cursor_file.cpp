/*
 * Keeps the forwarding positions in a small text file that is read whole and replaced whole.
 * LoadCursors skips the header that SaveCursors writes because it starts with '#'. Failure turns
 * an errno value into a RunTimeError, and Fd closes its descriptor on the throwing paths too.
 */
#include "forward/cursor_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "core/run_time_error.hpp"

namespace pbx::forward {
namespace {

constexpr std::string_view kHeader =
    "# pbxcollector forwarding cursors: <file base name> <bytes acknowledged>";

RunTimeError Failure(std::string_view operation, const std::string& path, int code) {
  return OsError(operation, path, code, std::generic_category().message(code));
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
  // write may take only part of the text, so what it took is removed and the rest tried again; a
  // signal is no failure.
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

Cursors LoadCursors(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Cursors cursors;
  if (!file) {
    if (errno == ENOENT)
      return cursors;
    throw Failure("Can't read", path, errno);
  }
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (line.empty() || line.front() == '#')
      continue;
    // The last space separates the fields, so a file name may hold spaces itself: "12_a b 4096"
    // gives "12_a b" and 4096.
    const auto space = line.rfind(' ');
    std::uint64_t bytes = 0;
    const char* end = line.data() + line.size();
    // A line ending in its space leaves from_chars at `end` with nothing parsed, hence the
    // separate size test.
    if (space == std::string::npos || space == 0 ||
        std::from_chars(line.data() + space + 1, end, bytes).ptr != end ||
        space + 1 == line.size()) {
      throw SystemError("Forwarding cursor file " + path + " line " + std::to_string(number) +
                        " is not '<file> <bytes>': remove the file to forward every file again");
    }
    cursors[line.substr(0, space)] = bytes;
  }
  return cursors;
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
    // The braces close the file before the rename. O_TRUNC discards what an interrupted save left,
    // and O_NOFOLLOW refuses a symbolic link at that name.
    Fd fd{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (fd.fd < 0)
      throw Failure("Can't create", temporary, errno);
    WriteAll(fd.fd, text, temporary);
    // Flushed before the rename, or a crash could leave the final name on data that had not
    // reached the disk.
    if (::fsync(fd.fd) != 0)
      throw Failure("Can't flush", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    throw Failure("Can't rename over", path, errno);
  const auto slash = path.rfind('/');
  // The slash is kept so that a file in the root folder gives "/" and not an empty name.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // A failure here is ignored: the rename has already replaced the file, so throwing would wrongly
  // tell the caller that `path` is unchanged.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0)
    ::fsync(dir.fd);
}

}  // namespace pbx::forward
