// The operating system's file system as the capture files use it, on real
// temporary folders.
#include "platform/file_system.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sys/types.h>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/run_time_error.hpp"
#include "support/temp_folder.hpp"

namespace pbx::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real file system object against a temporary folder that is new for each test. The tests
// prepare files, links, folders and pipes with the standard library, act through `fso`, and then
// read the result back without it, so that a mistake in the object cannot hide itself. Failures
// are compared as text, which FailureOf takes from the RunTimeError thrown. The later tests close
// many streams in one call, and check that links are neither followed nor written through.
class FileSystemTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return (folder.Path() / name).string(); }

  // The description of the failure `call` throws, or "" when it throws none.
  template <typename Call>
  static std::string FailureOf(Call&& call) {
    // Only RunTimeError is turned into text; an exception of another type leaves this function and
    // fails the test.
    try {
      call();
    } catch (const RunTimeError& failure) {
      return std::string(failure.Description());
    }
    return "";
  }

  // Declared before `fso`, so it is destroyed after it and the folder outlives the object that
  // works in it.
  TempFolder folder;
  std::unique_ptr<platform::FileSystem> fso = platform::MakeFileSystem();
};

TEST_F(FileSystemTest, AppendsToAnExistingFileAndCreatesAMissingOne) {
  // The old text shows the difference between appending and starting the file anew.
  WriteFile(Path("old.ip"), "kept|");
  for (const char* name : {"old.ip", "new.ip"}) {
    auto stream = fso->OpenForAppend(Path(name));
    stream->Write("one|");
    stream->Write("");
    // Large enough to show a write that stops part of the way and is not carried on.
    stream->Write(std::string(100000, 'x'));
    stream->Close();
    stream->Close();  // a second close does nothing
  }
  EXPECT_EQ(ReadFile(Path("old.ip")), "kept|one|" + std::string(100000, 'x'));
  EXPECT_EQ(ReadFile(Path("new.ip")), "one|" + std::string(100000, 'x'));
  struct stat status {};
  ASSERT_EQ(::stat(Path("new.ip").c_str(), &status), 0);
  // Only the owner's read and write bits are checked here, since the process's umask may clear
  // others; the exact mode has a test of its own below.
  EXPECT_EQ(status.st_mode & 0600, 0600u);
}

// Whatever has the name already is left as it is and never written through.
TEST_F(FileSystemTest, CreatesOnlyANameThatNothingHasYet) {
  const fs::path outside = folder.Path() / "outside";
  WriteFile(outside, "not ours");
  WriteFile(Path("file.ip"), "kept");
  fs::create_symlink(outside, Path("link.ip"));
  // A link to nothing is the subtle case: an open that creates and follows links would make the
  // file "nowhere", outside the name asked for.
  fs::create_symlink(folder.Path() / "nowhere", Path("dangling.ip"));
  fs::create_directory(Path("folder.ip"));
  // Opening a pipe for writing can block until a reader comes, so a name held by one has to be
  // turned down without waiting.
  ASSERT_EQ(::mkfifo(Path("fifo.ip").c_str(), 0600), 0);
  for (const char* name : {"file.ip", "link.ip", "dangling.ip", "folder.ip", "fifo.ip"})
    EXPECT_EQ(fso->CreateForAppend(Path(name)), nullptr) << name;
  EXPECT_EQ(ReadFile(Path("file.ip")), "kept");
  EXPECT_EQ(ReadFile(outside), "not ours");
  EXPECT_FALSE(fs::exists(folder.Path() / "nowhere"));

  auto stream = fso->CreateForAppend(Path("new.ip"));
  ASSERT_NE(stream, nullptr);
  stream->Write("one|");
  stream->Write("two");
  stream->Close();
  EXPECT_EQ(ReadFile(Path("new.ip")), "one|two");
  // The name is now taken by the file this test made itself, and that counts like any other holder
  // of the name.
  EXPECT_EQ(fso->CreateForAppend(Path("new.ip")), nullptr) << "made once only";
  // A taken name gives a null pointer, so that the caller can try another, while a missing folder
  // is a real failure and throws.
  EXPECT_EQ(FailureOf([&] { fso->CreateForAppend(Path("gone") + "/a.ip"); }),
            "open " + Path("gone") + "/a.ip: No such file or directory");
}

TEST_F(FileSystemTest, EachWriteReachesTheFileAtOnce) {
  auto stream = fso->OpenForAppend(Path("a.ip"));
  stream->Write("first");
  // Read while the stream is still open and before any close, so text kept in a buffer of the
  // process would be missing here.
  EXPECT_EQ(ReadFile(Path("a.ip")), "first") << "nothing waits in the process";
}

TEST_F(FileSystemTest, FailuresNameTheOperationThePathAndTheSystemText) {
  const std::string missing = Path("gone") + "/";
  EXPECT_EQ(FailureOf([&] { fso->OpenForAppend(missing + "a.ip"); }),
            "open " + missing + "a.ip: No such file or directory");
  EXPECT_EQ(FailureOf([&] { fso->ListFiles(missing); }),
            "list " + missing + ": No such file or directory");
  EXPECT_EQ(FailureOf([&] { fso->FileSize(Path("none.ip")); }),
            "size of " + Path("none.ip") + ": No such file or directory");
  EXPECT_EQ(FailureOf([&] { fso->ForceDelete(Path("none.ip")); }),
            "delete " + Path("none.ip") + ": No such file or directory");
  // A rename has two paths and the message gives both, the old one first.
  EXPECT_EQ(
      FailureOf([&] { fso->RenameNoReplace(Path("none.ip"), Path("none.dat")); }),
      "rename " + Path("none.ip") + " to " + Path("none.dat") + ": No such file or directory");
  EXPECT_EQ(FailureOf([&] { fso->SyncFolder(missing); }),
            "sync folder " + missing + ": No such file or directory");
  // Creating a folder that exists already is a failure, not a silent success, so a caller that is
  // content with an existing one asks FolderExists first.
  EXPECT_EQ(FailureOf([&] { fso->CreateFolder(folder.Path().string()); }),
            "create folder " + folder.Path().string() + ": File exists");
}

TEST_F(FileSystemTest, ListsThePlainFilesAlone) {
  WriteFile(Path("a.ip"), "x");
  WriteFile(Path("b.dat"), "");
  fs::create_directory(Path("sub.ip"));
  // The link leads to a plain file and is still left out of the list, because the entry's own type
  // counts and not its target's.
  fs::create_symlink(Path("a.ip"), Path("link.ip"));
  std::vector<std::string> names = fso->ListFiles(folder.WithSeparator());
  // A folder is read in no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.ip", "b.dat"}));
}

TEST_F(FileSystemTest, ReadsSizes) {
  WriteFile(Path("empty.ip"), "");
  WriteFile(Path("three.ip"), "abc");
  EXPECT_EQ(fso->FileSize(Path("empty.ip")), 0u);
  EXPECT_EQ(fso->FileSize(Path("three.ip")), 3u);
}

TEST_F(FileSystemTest, RenamesWithoutEverReplacing) {
  WriteFile(Path("a.ip"), "new");
  WriteFile(Path("a.dat"), "old");
  // A plain POSIX rename would replace a.dat without a word. Here the call has to fail and leave
  // both files with their own text.
  EXPECT_EQ(FailureOf([&] { fso->RenameNoReplace(Path("a.ip"), Path("a.dat")); }),
            "rename " + Path("a.ip") + " to " + Path("a.dat") + ": File exists");
  EXPECT_EQ(ReadFile(Path("a.ip")), "new");
  EXPECT_EQ(ReadFile(Path("a.dat")), "old");

  // With the target gone the very same call succeeds, so it was the existing name alone that
  // stopped it.
  fs::remove(Path("a.dat"));
  fso->RenameNoReplace(Path("a.ip"), Path("a.dat"));
  EXPECT_EQ(FileNames(folder.Path()), std::vector<std::string>{"a.dat"});
  EXPECT_EQ(ReadFile(Path("a.dat")), "new");
}

TEST_F(FileSystemTest, DeletesAReadOnlyFile) {
  WriteFile(Path("ro.ip"), "");
  // This replaces the whole mode and leaves the owner nothing but reading. On POSIX systems a
  // deletion needs write permission on the folder, not on the file.
  fs::permissions(Path("ro.ip"), fs::perms::owner_read);
  fso->ForceDelete(Path("ro.ip"));
  EXPECT_TRUE(FileNames(folder.Path()).empty());
}

TEST_F(FileSystemTest, CreatesAndFindsFoldersAndSyncsThem) {
  const std::string data = Path("data") + "/";
  EXPECT_FALSE(fso->FolderExists(data));
  fso->CreateFolder(data);
  EXPECT_TRUE(fso->FolderExists(data));
  WriteFile(Path("file"), "");
  // A plain file with that name does not count as a folder.
  EXPECT_FALSE(fso->FolderExists(Path("file")));
  EXPECT_NO_THROW(fso->SyncFolder(data));
}

// A stream of another kind than the system's own, which must get its own close.
class ForeignStream final : public platform::OutputStream {
 public:
  explicit ForeignStream(bool fail) : fail_(fail) {}
  void Write(std::string_view) override {}
  void Truncate(std::uint64_t) override {}
  // The call is counted before the throw, so a close that fails still shows up as one close.
  void Close() override {
    ++closes;
    if (fail_)
      throw RunTimeError(RunTimeError::kSystemError, "foreign close failed");
  }
  bool Removed() const noexcept override { return false; }
  int closes = 0;

 private:
  bool fail_;
};

// A fresh folder in memory (/dev/shm), another file system than the temporary
// folder's on most machines; removed with its contents when the object goes.
class MemoryFolder {
 public:
  MemoryFolder() {
    std::string pattern = "/dev/shm/pbx_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, which is why it gets the string's own
    // buffer. When it fails, path_ stays empty and the test falls back to the temporary folder.
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~MemoryFolder() {
    // The overload with an error code is used because an exception must not leave a destructor.
    std::error_code ignored;
    if (!path_.empty())
      fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, while the first object may still be using
  // it.
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  // Empty when none could be made.
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

TEST_F(FileSystemTest, FilesClosedTogetherEachReachDiskWithTheirOwnOutcome) {
  struct Case {
    const char* name;
    int files;            // the system's own, each written
    bool foreignFails;    // a foreign stream, placed second
    bool twoFileSystems;  // every other file in memory
  };
  const Case cases[] = {
      {"one file alone", 1, false, false},
      {"several files of one file system", 5, false, false},
      {"a failing foreign stream among them", 4, true, false},
      {"files of two file systems, taking turns", 6, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder here;
    const MemoryFolder memory;
    const auto pathOf = [&](int i) {
      // Odd numbers go to memory: of six files 1, 3 and 5 lie there and 0, 2 and 4 in the
      // temporary folder. Without a memory folder all of them share one file system and the case
      // still runs.
      const bool inMemory = c.twoFileSystems && i % 2 == 1 && !memory.Path().empty();
      return ((inMemory ? memory.Path() : here.Path()) / (std::to_string(i) + ".ip")).string();
    };
    std::vector<std::unique_ptr<platform::OutputStream>> owned;
    for (int i = 0; i < c.files; ++i) {
      owned.push_back(fso->OpenForAppend(pathOf(i)));
      owned.back()->Write("record " + std::to_string(i));
    }
    auto foreign = std::make_unique<ForeignStream>(c.foreignFails);
    // Taken before the pointer moves into `owned`; the object itself stays where it is, so the
    // reference remains good for counting its closes.
    ForeignStream& other = *foreign;
    // The foreign stream takes index 1 and the system's own streams after the first move up by
    // one. With four files the order is 0, foreign, 1, 2, 3 and then the closed one.
    owned.insert(owned.begin() + 1, std::move(foreign));
    // A stream closed before has nothing left to flush.
    owned.push_back(fso->OpenForAppend((here.Path() / "closed.ip").string()));
    owned.back()->Close();

    std::vector<platform::OutputStream*> streams;
    for (const auto& stream : owned)
      streams.push_back(stream.get());
    // One slot for each stream, at the same index; a slot that stays null means that its stream
    // closed well.
    std::vector<std::exception_ptr> failures(streams.size());
    fso->CloseTogether(streams, failures);

    for (std::size_t i = 0; i < failures.size(); ++i) {
      // Only the foreign stream may report a failure; its neighbours must neither share it nor be
      // skipped because of it.
      const bool failing = i == 1 && c.foreignFails;
      EXPECT_EQ(failures[i] != nullptr, failing) << "stream " << i;
    }
    EXPECT_EQ(other.closes, 1);
    for (int i = 0; i < c.files; ++i)
      EXPECT_EQ(ReadFile(pathOf(i)), "record " + std::to_string(i));
    for (std::size_t i = 0; i < owned.size(); ++i) {
      // ForeignStream accepts writes even after its close, so it cannot answer this question and
      // is left out.
      if (i != 1) {
        EXPECT_THROW(owned[i]->Write("late"), RunTimeError) << "stream " << i << " is closed";
      }
    }
  }
}

TEST_F(FileSystemTest, NeverOpensThroughALinkOrIntoAnythingButAPlainFile) {
  TempFolder outside;
  const fs::path target = outside.Path() / "target";
  WriteFile(target, "not ours");
  fs::create_symlink(target, Path("to_file.ip"));
  fs::create_symlink(outside.Path() / "missing", Path("dangling.ip"));
  fs::create_directory(Path("folder.ip"));
  ASSERT_EQ(::mkfifo(Path("fifo.ip").c_str(), 0600), 0);
  struct Case {
    const char* name;
    // For a link this is Linux's text for ELOOP, which an open that refuses links gives. For the
    // folder and the pipe only the start of the message is checked.
    const char* reason;  // the system's text, or "" for any
  };
  const Case cases[] = {
      {"to_file.ip", "Too many levels of symbolic links"},
      {"dangling.ip", "Too many levels of symbolic links"},
      {"folder.ip", ""},
      {"fifo.ip", ""},
  };
  for (const auto& c : cases) {
    const std::string failure = FailureOf([&] { fso->OpenForAppend(Path(c.name)); });
    EXPECT_TRUE(failure.starts_with("open " + Path(c.name) + ": ")) << c.name << ": " << failure;
    if (*c.reason != '\0') {
      EXPECT_EQ(failure, "open " + Path(c.name) + ": " + c.reason) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(target), "not ours");
  EXPECT_FALSE(fs::exists(outside.Path() / "missing")) << "a dangling link made its target";
  // The link must also survive: replacing it with a new plain file would leave the target alone
  // but lose what was there.
  EXPECT_TRUE(fs::is_symlink(Path("to_file.ip")));
}

// An administrator may put the data folder on another disk through a link in
// the program's folder; links inside it are still refused.
TEST_F(FileSystemTest, ADataFolderThatIsALinkLeadsToItsTargetButLinksInsideItDoNot) {
  TempFolder elsewhere, outside;
  fs::create_symlink(elsewhere.Path(), Path("data"));
  const std::string data = Path("data") + "/";
  // Here the link is a folder on the way to the file and not the last part of the path, so it is
  // followed.
  auto stream = fso->OpenForAppend(data + "a.ip");
  stream->Write("call\r\n");
  stream->Close();
  EXPECT_EQ(ReadFile(elsewhere.Path() / "a.ip"), "call\r\n");
  EXPECT_EQ(fso->ListFiles(data), std::vector<std::string>{"a.ip"});
  WriteFile(outside.Path() / "target", "not ours");
  // Now the last part of the path is itself a link, although it lies in the folder that was
  // reached properly, and the open is refused.
  fs::create_symlink(outside.Path() / "target", elsewhere.Path() / "b.ip");
  EXPECT_NE(FailureOf([&] { fso->OpenForAppend(data + "b.ip"); }), "");
  EXPECT_EQ(ReadFile(outside.Path() / "target"), "not ours");
}

TEST_F(FileSystemTest, NewFilesAndFoldersAreTheOwnersAndTheGroupsToRead) {
  // The umask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  fso->OpenForAppend(Path("a.ip"))->Close();
  fso->CreateFolder(Path("data") + "/");
  struct stat status {};
  ASSERT_EQ(::stat(Path("a.ip").c_str(), &status), 0);
  // The mask still applies to the mode asked for: with 022 the file keeps 0640, with 077 it
  // becomes 0600. The wide mask 07777 also shows a stray set-id or sticky bit.
  EXPECT_EQ(status.st_mode & 07777, 0640u & ~mask);
  ASSERT_EQ(::stat(Path("data").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u & ~mask);
}

TEST_F(FileSystemTest, RenamesSizesAndDeletesALinkAsItselfNeverItsTarget) {
  TempFolder outside;
  const fs::path target = outside.Path() / "target.ip";
  WriteFile(target, "not ours, and longer than a link");
  fs::create_symlink(target, Path("link.ip"));
  // A link's own size is the length of the path it holds, so a size read through the link would be
  // that of the target's text instead.
  EXPECT_EQ(fso->FileSize(Path("link.ip")), target.string().size()) << "the link's own size";
  fso->RenameNoReplace(Path("link.ip"), Path("link.dat"));
  EXPECT_TRUE(fs::is_symlink(Path("link.dat")));
  fso->ForceDelete(Path("link.dat"));
  // symlink_status looks at the link itself; a check that follows links would also say "gone" for
  // a link that is still there but has lost its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("link.dat"))));
  EXPECT_EQ(FileNames(outside.Path()), std::vector<std::string>{"target.ip"});
  EXPECT_EQ(ReadFile(target), "not ours, and longer than a link");
}

}  // namespace
}  // namespace pbx::testing
