// Files and folders through the POSIX calls. An output file is opened with
// O_APPEND, so every write lands at the end whatever else holds the file, and
// each chunk goes to the kernel in one write(2): nothing received waits in the
// process. A file is flushed to disk before it is closed, and a rename never
// replaces a finished file.
//
// Every operation on a file in a folder goes through a descriptor of that
// folder, opened for the one operation, and then names the file relative to
// it, never following a link: a link planted in the data folder under a name
// the collector will use is refused rather than written through. The data
// folder itself may be a link: it lies in the program's folder, which only
// the administrator may change, and placing it on another disk is theirs to
// choose. The descriptor is not kept
// between operations, so a folder that is removed and made again is found
// again by its name at the next operation.
#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <utility>

#include "core/run_time_error.hpp"
#include "platform/posix/owned_fd.hpp"

namespace pbx::platform {
namespace {

RunTimeError Failure(std::string_view operation, std::string_view target, int code) {
  return OsError(operation, target, code, std::generic_category().message(code));
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// What went wrong when a descriptor was flushed and closed: errno values, 0
// for a step that succeeded.
struct CloseOutcome {
  int flush = 0;
  int close = 0;
};

// Flushes `fd` to disk and closes it; the descriptor is gone afterwards
// whatever failed.
CloseOutcome FlushAndClose(int fd) noexcept {
  CloseOutcome outcome;
  if (::fsync(fd) != 0)
    outcome.flush = errno;
  // Linux releases the descriptor even when close is interrupted, and the data
  // is on disk by then: EINTR here loses nothing.
  if (::close(fd) != 0 && errno != EINTR)
    outcome.close = errno;
  return outcome;
}

class PosixOutputStream final : public OutputStream {
 public:
  PosixOutputStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixOutputStream() override {
    const int fd = fd_.Release();
    if (fd >= 0)
      FlushAndClose(fd);
  }

  void Write(std::string_view data) override {
    std::size_t written = 0;
    Append(data, written);
  }

  void Append(std::string_view data, std::size_t& written) override {
    written = 0;
    while (written < data.size()) {
      const ssize_t taken = ::write(fd_.Get(), data.data() + written, data.size() - written);
      if (taken < 0) {
        if (errno == EINTR)
          continue;
        throw Failure("write", path_, errno);
      }
      if (taken == 0)
        throw Failure("write", path_, EIO);
      written += static_cast<std::size_t>(taken);
    }
  }

  void Truncate(std::uint64_t size) override {
    while (::ftruncate(fd_.Get(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR)
        throw Failure("truncate", path_, errno);
    }
  }

  bool Removed() const noexcept override {
    struct stat status {};
    return ::fstat(fd_.Get(), &status) == 0 && status.st_nlink == 0;
  }

  void Close() override {
    const int fd = fd_.Release();
    if (fd < 0)
      return;
    const CloseOutcome outcome = FlushAndClose(fd);
    if (outcome.flush != 0)
      throw Failure("flush", path_, outcome.flush);
    if (outcome.close != 0)
      throw Failure("close", path_, outcome.close);
  }

  // The descriptor, for a flush shared with other files; -1 once closed.
  int Fd() const noexcept { return fd_.Get(); }

  // Closes a file whose data is already on disk, without a flush of its own.
  void CloseFlushed() {
    const int fd = fd_.Release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
      throw Failure("close", path_, errno);
  }

  // Closes a file whose writing out failed for `code`: the system tells a
  // descriptor of such a failure once, so the flush that still saves what it
  // can would not tell it again.
  void CloseAfterFailedFlush(int code) {
    const int fd = fd_.Release();
    if (fd >= 0)
      FlushAndClose(fd);
    throw Failure("flush", path_, code);
  }

 private:
  posix::OwnedFd fd_;
  std::string path_;
};

// Whether the file system refused the no-replace flag itself (rather than the
// rename): an old kernel, or a file system such as NFS that cannot honour it.
bool FlagRefused(int code) {
  return code == EINVAL || code == ENOSYS || code == ENOTSUP || code == EOPNOTSUPP;
}

int RenameExclusive(int dir, const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
#elif defined(SYS_renameat2)
  constexpr unsigned kRenameNoReplace = 1;
  return static_cast<int>(::syscall(SYS_renameat2, dir, from, dir, to, kRenameNoReplace));
#else
  (void)dir;
  (void)from;
  (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

// The second name is made first, so at no moment is the file under neither
// name, and linkat(2) fails rather than replace an existing target. Without
// AT_SYMLINK_FOLLOW a link is linked as itself, never its target.
int RenameByLink(int dir, const char* from, const char* to) {
  if (::linkat(dir, from, dir, to, 0) != 0)
    return -1;
  if (::unlinkat(dir, from, 0) != 0) {
    const int code = errno;
    ::unlinkat(dir, to, 0);
    errno = code;
    return -1;
  }
  return 0;
}

// Output files are the collector's and its group's to read; the group is the
// package's to choose.
constexpr mode_t kFileMode = 0640;
constexpr mode_t kFolderMode = 0750;

// A path split into its folder (without a trailing separator; "." when it has
// none) and the name in it.
struct FolderAndName {
  std::string folder;
  std::string name;
};

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

FolderAndName Split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {".", path};
  return {WithoutTrailingSeparators(path.substr(0, slash + 1)), path.substr(slash + 1)};
}

// A descriptor of `folder` for one operation; -1 with errno set when it cannot
// be opened (ENOTDIR when it is no folder).
int OpenFolder(const std::string& folder) {
  return ::open(WithoutTrailingSeparators(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Runs `call(folderDescriptor, name)` for `path`: the errno of the folder's
// opening when that fails, else whatever the call returns.
template <typename Call>
int AtFolderOf(const std::string& path, Call&& call) {
  const FolderAndName parts = Split(path);
  posix::OwnedFd dir(OpenFolder(parts.folder));
  if (dir.Get() < 0)
    return -1;
  const int result = call(dir.Get(), parts.name.c_str());
  const int code = errno;  // the folder's close must not hide the call's reason
  ::close(dir.Release());
  errno = code;
  return result;
}

bool IsPlainFile(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN)
    return entry.d_type == DT_REG;
  struct stat status {};
  if (::fstatat(::dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return false;  // gone since it was listed, or not ours to look at
  return S_ISREG(status.st_mode);
}

// Runs `close`, returning what it threw (null when nothing).
template <typename Closing>
std::exception_ptr Thrown(Closing&& close) noexcept {
  try {
    close();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// Writes out and waits for every dirty page of the file, reporting this file's
// own write-back failure as fsync would, but leaves its size and the disk's
// cache to a later flush. 0 when done, else the errno.
// Starts writing `fd` out without waiting, so that the disk has every file
// of a group in its queue at once; WriteOut then waits for each and reports
// its failure.
void StartWritingOut(int fd) noexcept {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int WriteOut(int fd) noexcept {
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  return ::sync_file_range(fd, 0, 0, kWriteAndWait) == 0 ? 0 : errno;
}

// Whether the file system cannot write a file out by itself (rather than
// failed to): the file then needs a flush of its own.
bool WriteOutRefused(int code) {
  return code == EINVAL || code == ESPIPE || code == ENOSYS || code == EOPNOTSUPP;
}

// The stream of `fd`, just opened on `path`, once it proves a regular file.
std::unique_ptr<OutputStream> Stream(int fd, const std::string& path) {
  posix::OwnedFd owned(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    throw Failure("open", path, errno);
  if (!S_ISREG(status.st_mode))
    throw Failure("open", path, EINVAL);  // a device or a FIFO in a file's place
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0)
    throw Failure("open", path, errno);
  auto stream = std::make_unique<PosixOutputStream>(fd, path);
  owned.Release();
  return stream;
}

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<OutputStream> OpenForAppend(const std::string& path) override {
    // O_NONBLOCK keeps a FIFO planted under the name from holding the open;
    // it changes nothing for a regular file.
    const int fd = AtFolderOf(path, [](int dir, const char* name) {
      return ::openat(dir, name,
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      kFileMode);
    });
    if (fd < 0)
      throw Failure("open", path, errno);
    return Stream(fd, path);
  }

  // O_EXCL fails for any name that exists, a link included, which it never
  // follows.
  std::unique_ptr<OutputStream> CreateForAppend(const std::string& path) override {
    const int fd = AtFolderOf(path, [](int dir, const char* name) {
      return ::openat(dir, name,
                      O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      kFileMode);
    });
    if (fd < 0 && errno == EEXIST)
      return nullptr;
    if (fd < 0)
      throw Failure("open", path, errno);
    return Stream(fd, path);
  }

  bool FolderExists(const std::string& path) override {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }

  bool FileExists(const std::string& path) noexcept override {
    try {
      struct stat status {};
      return AtFolderOf(path, [&](int dir, const char* name) {
               return ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW);
             }) == 0;
    } catch (const std::bad_alloc&) {
      return false;  // as for a folder that cannot be opened
    }
  }

  void CreateFolder(const std::string& path) override {
    if (::mkdir(WithoutTrailingSeparators(path).c_str(), kFolderMode) != 0)
      throw Failure("create folder", path, errno);
  }

  std::vector<std::string> ListFiles(const std::string& folder) override {
    posix::OwnedFd fd(OpenFolder(folder));
    if (fd.Get() < 0)
      throw Failure("list", folder, errno);
    const DirHandle dir(::fdopendir(fd.Get()));
    if (!dir)
      throw Failure("list", folder, errno);
    fd.Release();
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr)
        break;
      if (IsPlainFile(dir.get(), *entry))
        names.emplace_back(entry->d_name);
    }
    if (errno != 0)
      throw Failure("list", folder, errno);
    return names;
  }

  std::uint64_t FileSize(const std::string& path) override {
    struct stat status {};
    const int result = AtFolderOf(path, [&](int dir, const char* name) {
      return ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW);
    });
    if (result != 0)
      throw Failure("size of", path, errno);
    return static_cast<std::uint64_t>(status.st_size);
  }

  void RenameNoReplace(const std::string& from, const std::string& to) override {
    // Both names lie in one folder: the finished name is the open one's.
    const FolderAndName target = Split(to);
    const int result = AtFolderOf(from, [&](int dir, const char* name) {
      if (RenameExclusive(dir, name, target.name.c_str()) == 0)
        return 0;
      if (!FlagRefused(errno))
        return -1;
      return RenameByLink(dir, name, target.name.c_str());
    });
    if (result != 0)
      throw Failure("rename", from + " to " + to, errno);
  }

  // A file's own read-only mode does not guard its name on POSIX: unlink
  // removes it all the same.
  void ForceDelete(const std::string& path) override {
    const int result =
        AtFolderOf(path, [](int dir, const char* name) { return ::unlinkat(dir, name, 0); });
    if (result != 0)
      throw Failure("delete", path, errno);
  }

  void SyncFolder(const std::string& folder) override {
    const posix::OwnedFd dir(OpenFolder(folder));
    if (dir.Get() < 0)
      throw Failure("sync folder", folder, errno);
    if (::fsync(dir.Get()) != 0)
      throw Failure("sync folder", folder, errno);
  }

  // Each file's writing out is started, then waited for on its own, which
  // reports a failure to the file it belongs to; then one syncfs for the files of each file system
  // commits their sizes and flushes the disk's cache once, where an fsync each would flush it once
  // per file. A file that cannot take part, or whose file system's sync fails (perhaps for another
  // program's file), gets its own fsync, and with it its own failure.
  void CloseTogether(std::span<OutputStream* const> streams,
                     std::span<std::exception_ptr> failures) noexcept override {
    struct Pending {
      PosixOutputStream* stream;
      std::size_t index;
      dev_t device;
    };
    std::vector<Pending> pending;
    try {
      if (streams.size() > 1)
        pending.reserve(streams.size());
    } catch (const std::bad_alloc&) {
    }
    for (OutputStream* const stream : streams) {
      if (auto* const file = dynamic_cast<PosixOutputStream*>(stream); file && file->Fd() >= 0)
        StartWritingOut(file->Fd());
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      auto* const stream = dynamic_cast<PosixOutputStream*>(streams[i]);
      if (stream == nullptr || pending.capacity() == 0 || stream->Fd() < 0) {
        failures[i] = Thrown([&] { streams[i]->Close(); });
        continue;
      }
      const int code = WriteOut(stream->Fd());
      struct stat status {};
      if (code != 0 && !WriteOutRefused(code)) {
        failures[i] = Thrown([&] { stream->CloseAfterFailedFlush(code); });
      } else if (code != 0 || ::fstat(stream->Fd(), &status) != 0) {
        failures[i] = Thrown([&] { stream->Close(); });
      } else {
        pending.push_back(Pending{stream, i, status.st_dev});
      }
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.device < b.device; });
    for (auto first = pending.begin(); first != pending.end();) {
      const auto last = std::find_if(
          first, pending.end(), [&](const Pending& file) { return file.device != first->device; });
      // One file alone is cheaper to flush by itself than its whole file system.
      const bool synced = last - first > 1 && ::syncfs(first->stream->Fd()) == 0;
      for (; first != last; ++first) {
        PosixOutputStream& stream = *first->stream;
        failures[first->index] =
            synced ? Thrown([&] { stream.CloseFlushed(); }) : Thrown([&] { stream.Close(); });
      }
    }
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeFileSystem() {
  return std::make_unique<PosixFileSystem>();
}

}  // namespace pbx::platform
