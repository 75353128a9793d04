/*
 * Tests NSFileManager in a temporary folder, mostly over a FaultInjectionFileSystem that counts
 * calls per Operation and makes a chosen Operation fail with a given errno until it is healed.
 * Each fixture test gets a fresh folder, a fresh fault-injecting file system and a manager with an
 * empty environment, so URLsForDirectory is tested on its own with environments built by
 * environmentOf. The helpers read and list the folder through std::filesystem and streams rather
 * than through the manager, so the checks do not rely on the code under test. One test forks a
 * child whose file system kills that process mid-write, which leaves a real interrupted atomic
 * write behind.
 */
#include "platform/foundation/ns_file_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/testing/bytes.h"
#include "platform/foundation/testing/fault_injection_file_system.h"
#include "platform/foundation/testing/lock_holder.h"
#include "platform/foundation/testing/temporary_directory.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Operation = testing::FaultInjectionFileSystem::Operation;

using testing::bytesOf;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before the manager touches it.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sizes the buffer from the file's size first and then reads that many bytes; binary mode keeps
// the bytes unchanged, and an empty file gives an empty string.
std::string readFile(const std::string& path) {
  std::string content(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

// directory_iterator yields entries in no set order, so the names are sorted to allow exact list
// comparisons, with hidden names included.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A name missing from the map reads as unset, while a name mapped to an empty string is set but
// empty; the Application Support cases depend on that difference.
NSFileManager::Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// Members are built in order, so dir_ exists first, and manager_ shares fs_; tests can then inject
// failures into, and count calls on, the same backend the manager uses.
class NSFileManagerTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory dir_;
  std::shared_ptr<testing::FaultInjectionFileSystem> fs_ =
      std::make_shared<testing::FaultInjectionFileSystem>();
  NSFileManager manager_{fs_, environmentOf({})};
};

TEST_F(NSFileManagerTest, AtomicWriteReplacesTheFileDurably) {
  const std::string path = dir_.file("enforcement-policy.pb");
  writeFile(path, "old content");

  NSError error;
  ASSERT_TRUE(manager_.writeData(bytesOf("new"), NSURL::fileURLWithPath(path), NSDataWritingAtomic,
                                 &error))
      << error.localizedDescription;
  EXPECT_EQ(readFile(path), "new");
  // Only the target and its lock file remain: the new file was renamed onto the target, and the
  // lock file stays after the write.
  EXPECT_EQ(sortedNames(dir_.path()),
            (std::vector<std::string>{".enforcement-policy.pb.lock", "enforcement-policy.pb"}));
  // The atomic path syncs once each time: the new file's content before the rename, then the
  // folder after it.
  EXPECT_EQ(fs_->calls(Operation::kFsync), 1);
  EXPECT_EQ(fs_->calls(Operation::kSyncDirectory), 1);

  // An empty buffer is a valid content too.
  ASSERT_TRUE(manager_.writeData({}, NSURL::fileURLWithPath(path), NSDataWritingAtomic, &error));
  EXPECT_EQ(readFile(path), "");
}

TEST_F(NSFileManagerTest, FailedAtomicWriteKeepsTheOldContentAndLeavesNothingBehind) {
  // Each case makes one step of the atomic write fail with an errno and gives the Cocoa code it
  // must map to; for example, EDQUOT on close is reported as out of space, just like ENOSPC on
  // write.
  const struct {
    Operation operation;
    int err;
    long code;
  } cases[] = {
      {Operation::kCreateFile, EACCES, NSFileWriteNoPermissionError},
      {Operation::kCreateFile, EROFS, NSFileWriteVolumeReadOnlyError},
      {Operation::kWrite, ENOSPC, NSFileWriteOutOfSpaceError},
      {Operation::kWrite, EIO, NSFileWriteUnknownError},
      {Operation::kFsync, EIO, NSFileWriteUnknownError},
      {Operation::kClose, EDQUOT, NSFileWriteOutOfSpaceError},
      {Operation::kRename, EXDEV, NSFileWriteUnknownError},
  };
  const std::string path = dir_.file("policy");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.operation));
    // Each round restores the old content and turns on the failure for its own operation only; the
    // heal at the end stops the next case from failing at an earlier step.
    writeFile(path, "old content");
    fs_->fail(c.operation, c.err);

    NSError error;
    // The new content is longer than the old, so a partial write into the target itself would show
    // up in readFile below.
    EXPECT_FALSE(manager_.writeData(bytesOf("new content that is longer"),
                                    NSURL::fileURLWithPath(path), NSDataWritingAtomic, &error));
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.underlyingPOSIXError, c.err);
    EXPECT_NE(error.localizedDescription.find("policy"), std::string::npos);
    EXPECT_EQ(readFile(path), "old content");
    // No new file survives the failure, so the listing is exactly the lock file and the target.
    EXPECT_EQ(sortedNames(dir_.path()), (std::vector<std::string>{".policy.lock", "policy"}));
    fs_->heal(c.operation);
  }
}

// Writes half of the first content it is given, then its process is killed.
class KilledWhileWriting final : public FileSystemWrapper {
 public:
  KilledWhileWriting() : FileSystemWrapper(std::make_shared<PosixFileSystem>()) {}
  // Writes the first half of the bytes through the real file system and then kills its own process
  // with SIGKILL, which cannot be caught, so none of the manager's cleanup runs and the return is
  // never reached.
  int write(int fd, std::span<const std::uint8_t> bytes) override {
    FileSystemWrapper::write(fd, bytes.first(bytes.size() / 2));
    ::raise(SIGKILL);
    return EIO;
  }
};

TEST_F(NSFileManagerTest, TheNextAtomicWriteRemovesWhatAnInterruptedOneLeftBehind) {
  const std::string path = dir_.file("enforcement-policy.pb");
  writeFile(path, "old");
  // Another file's leftover, and names that only resemble this file's, are never touched.
  std::vector<std::string> names = {".other.pb.tmp-0123456789ab",
                                    ".enforcement-policy.pb.tmp-0123456789a",
                                    ".enforcement-policy.pb.tmp-0123456789abc",
                                    ".enforcement-policy.pb.tmp-0123456789aZ",
                                    "enforcement-policy.pb.tmp-0123456789ab"};
  // Each decoy differs from this target's leftover form in one way: another target name, a suffix
  // one character short, one too long, an upper-case character, or no leading dot.
  for (const std::string& name : names) writeFile(dir_.file(name), "not ours");
  // names becomes the expected final listing: the decoys, the target and the lock file, sorted the
  // way sortedNames sorts them.
  names.push_back("enforcement-policy.pb");
  names.push_back(".enforcement-policy.pb.lock");  // made by the interrupted write
  std::sort(names.begin(), names.end());

  // The interrupted write runs in a child, so the SIGKILL ends only the child; the child builds
  // its own manager over KilledWhileWriting, and the parent's manager_ is not affected.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    NSFileManager killed(std::make_shared<KilledWhileWriting>(), environmentOf({}));
    killed.writeData(bytesOf("the interrupted content"), NSURL::fileURLWithPath(path),
                     NSDataWritingAtomic, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The listing has one entry more than expected: the half-written new file that the killed child
  // left behind.
  ASSERT_EQ(sortedNames(dir_.path()).size(), names.size() + 1) << "the killed write's new file";

  // Without the target's lock the write goes ahead and removes nothing.
  NSError error;
  // With locking made to fail, the write still succeeds but skips the cleanup, so the leftover is
  // still counted afterwards.
  fs_->fail(Operation::kLockFile, ENOLCK);
  ASSERT_TRUE(manager_.writeData(bytesOf("first"), NSURL::fileURLWithPath(path),
                                 NSDataWritingAtomic, &error))
      << error.localizedDescription;
  EXPECT_EQ(sortedNames(dir_.path()).size(), names.size() + 1);
  fs_->heal(Operation::kLockFile);

  // With locking working again, the cleanup removes only the killed write's new file, and the
  // listing is exactly the decoys, the target and the lock file.
  ASSERT_TRUE(manager_.writeData(bytesOf("second"), NSURL::fileURLWithPath(path),
                                 NSDataWritingAtomic, &error))
      << error.localizedDescription;
  EXPECT_EQ(readFile(path), "second");
  EXPECT_EQ(sortedNames(dir_.path()), names);
}

// Atomic writes wait for no lock that another user could take: not the folder's own (anyone who
// may list the folder can take it), nor a lock file that others could open.
TEST_F(NSFileManagerTest, AnAtomicWriteWaitsForNoLockOthersCanTake) {
  const std::string path = dir_.file("enforcement-policy.pb");
  const std::string lock = dir_.file(".enforcement-policy.pb.lock");
  const std::string leftover = dir_.file(".enforcement-policy.pb.tmp-0123456789ab");
  // Each write must succeed and leave exactly its content in the target; if it does not, the
  // lambda reports the manager's error description.
  const auto write = [&](std::string_view content) {
    NSError error;
    const bool written = manager_.writeData(bytesOf(content), NSURL::fileURLWithPath(path),
                                            NSDataWritingAtomic, &error);
    EXPECT_TRUE(written) << error.localizedDescription;
    EXPECT_EQ(readFile(path), content);
  };

  // A leftover in this target's form; whether it still exists afterwards shows whether the cleanup
  // ran.
  writeFile(leftover, "interrupted");
  {
    // The holder locks the folder itself, and the write must finish while that lock is still held.
    const testing::LockHolder holder(dir_.path());
    ASSERT_TRUE(holder.took());
    write("first");
    EXPECT_TRUE(holder.holds()) << "written while the folder's lock was held";
  }
  EXPECT_FALSE(std::filesystem::exists(leftover)) << "removed under the lock file's lock";
  // The lock file that the write made must be a regular file, not a link, with mode 0600; masking
  // with 07777 makes setuid, setgid and sticky bits count too.
  struct ::stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A lock file that others may open: its lock is not waited for, and nothing is removed.
  writeFile(leftover, "interrupted");
  // Once group and others may open the lock file, the write does not wait for its lock even while
  // another holder has it, and the leftover stays.
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  {
    const testing::LockHolder holder(lock);
    ASSERT_TRUE(holder.took());
    write("second");
    EXPECT_TRUE(holder.holds());
  }
  EXPECT_TRUE(std::filesystem::exists(leftover));

  // A link in its place is not followed.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  // A symbolic link to a missing file takes the lock file's place; the write must neither create
  // the link's target nor run the cleanup.
  std::filesystem::create_symlink(dir_.file("elsewhere"), lock);
  write("third");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("elsewhere")));
  EXPECT_TRUE(std::filesystem::exists(leftover));
}

TEST_F(NSFileManagerTest, AFailedFolderSyncIsReportedAfterTheNewContentIsInPlace) {
  const std::string path = dir_.file("policy");
  writeFile(path, "old");
  fs_->fail(Operation::kSyncDirectory, EIO);
  NSError error;
  // The rename has already happened when the folder sync fails, so the call returns false while
  // the target already holds the new content.
  EXPECT_FALSE(manager_.writeData(bytesOf("new"), NSURL::fileURLWithPath(path),
                                  NSDataWritingAtomic, &error));
  EXPECT_EQ(error.code, NSFileWriteUnknownError);
  EXPECT_EQ(readFile(path), "new");
}

TEST_F(NSFileManagerTest, WriteIntoAMissingFolderFails) {
  NSError error;
  EXPECT_FALSE(manager_.writeData(bytesOf("x"), NSURL::fileURLWithPath(dir_.file("no/such")),
                                  NSDataWritingAtomic, &error));
  EXPECT_EQ(error.code, NSFileNoSuchFileError);
  // The plain path (options 0) maps a missing folder to the same code as the atomic path.
  EXPECT_FALSE(manager_.writeData(bytesOf("x"), NSURL::fileURLWithPath(dir_.file("no/such")), 0,
                                  &error));
  EXPECT_EQ(error.code, NSFileNoSuchFileError);
}

TEST_F(NSFileManagerTest, PlainWriteReplacesTheContentInPlace) {
  const std::string path = dir_.file("plain");
  writeFile(path, "a much longer old content");
  NSError error;
  // Writing a shorter content over a longer one shows that the plain write truncates the file
  // instead of overwriting only its first bytes.
  ASSERT_TRUE(manager_.writeData(bytesOf("short"), NSURL::fileURLWithPath(path), 0, &error));
  EXPECT_EQ(readFile(path), "short");
}

TEST(NSFileManagerApplicationSupportTest, FallsBackFromXdgDataHomeToHomeToNothing) {
  const struct {
    const char* what;
    std::map<std::string, std::string> environment;
    std::optional<std::string> expected;
  } cases[] = {
      {"XDG_DATA_HOME wins", {{"XDG_DATA_HOME", "/x/data/"}, {"HOME", "/home/u"}}, "/x/data"},
      {"HOME when XDG_DATA_HOME is unset", {{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"HOME when XDG_DATA_HOME is empty",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u/"}},
       "/home/u/.local/share"},
      {"HOME when XDG_DATA_HOME is relative",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/"}},
       "/.local/share"},
      {"nothing without either", {}, std::nullopt},
      {"nothing for an empty HOME", {{"HOME", ""}}, std::nullopt},
      {"nothing for a relative HOME", {{"HOME", "home"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const NSFileManager manager(std::make_shared<PosixFileSystem>(), environmentOf(c.environment));
    const auto urls = manager.URLsForDirectory(NSApplicationSupportDirectory, NSUserDomainMask);
    if (c.expected) {
      ASSERT_EQ(urls.size(), 1u);
      EXPECT_EQ(urls[0].path(), *c.expected);
      // Appending two components must join them to the base with single slashes; the conditional
      // would keep a root base from giving a doubled slash.
      EXPECT_EQ(urls[0]
                    .URLByAppendingPathComponent("Velk")
                    .URLByAppendingPathComponent("enforcement-policy.pb")
                    .path(),
                *c.expected + (*c.expected == "/" ? "" : "/") + "Velk/enforcement-policy.pb");
    } else {
      EXPECT_TRUE(urls.empty());
    }
  }
}

TEST_F(NSFileManagerTest, CreatesFoldersWithAndWithoutIntermediates) {
  NSError error;
  const NSURL nested = NSURL::fileURLWithPath(dir_.file("a/b/Velk"));
  // Without intermediates, the missing parents make the call fail with NSFileNoSuchFileError; with
  // them, the whole chain is created.
  EXPECT_FALSE(manager_.createDirectoryAtURL(nested, false, &error));
  EXPECT_EQ(error.code, NSFileNoSuchFileError);

  ASSERT_TRUE(manager_.createDirectoryAtURL(nested, true, &error)) << error.localizedDescription;
  EXPECT_TRUE(std::filesystem::is_directory(nested.path()));
  EXPECT_TRUE(manager_.createDirectoryAtURL(nested, true, &error));  // already there: fine
  EXPECT_FALSE(manager_.createDirectoryAtURL(nested, false, &error));
  EXPECT_EQ(error.code, NSFileWriteFileExistsError);

  writeFile(dir_.file("file"), "x");
  // An existing regular file is never success, even with intermediates, and a path that runs
  // through a file fails as well.
  EXPECT_FALSE(manager_.createDirectoryAtURL(NSURL::fileURLWithPath(dir_.file("file")), true, &error));
  EXPECT_EQ(error.code, NSFileWriteFileExistsError);
  EXPECT_FALSE(
      manager_.createDirectoryAtURL(NSURL::fileURLWithPath(dir_.file("file/sub")), true, &error));

  // An injected EACCES on directory creation maps to NSFileWriteNoPermissionError.
  fs_->fail(Operation::kMakeDirectory, EACCES);
  EXPECT_FALSE(manager_.createDirectoryAtURL(NSURL::fileURLWithPath(dir_.file("c")), true, &error));
  EXPECT_EQ(error.code, NSFileWriteNoPermissionError);
}

TEST_F(NSFileManagerTest, ListsAFolderAndTellsAMissingFolderFromOtherFailures) {
  writeFile(dir_.file("b.plist"), "");
  writeFile(dir_.file(".hidden"), "");
  std::filesystem::create_directory(dir_.file("sub"));
  // A dangling link and a hidden file must both be listed: names are read from the folder as they
  // are, with no links followed and no dot-names filtered out.
  std::filesystem::create_symlink("/nonexistent", dir_.file("dangling"));

  NSError error;
  auto names = manager_.contentsOfDirectoryAtPath(dir_.path(), &error);
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "b.plist", "dangling", "sub"}));

  // Only a missing item, including one under a missing parent, maps to NSFileReadNoSuchFileError;
  // listing a regular file is a different failure, NSFileReadUnknownError.
  const struct {
    const char* what;
    std::string path;
    long code;
  } failures[] = {
      {"missing folder", dir_.file("missing"), NSFileReadNoSuchFileError},
      {"missing parent", dir_.file("missing/deeper"), NSFileReadNoSuchFileError},
      {"a file, not a folder", dir_.file("b.plist"), NSFileReadUnknownError},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    EXPECT_FALSE(manager_.contentsOfDirectoryAtPath(f.path, &error).has_value());
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, f.code);
  }
  // A permission failure of the listing call itself maps to NSFileReadNoPermissionError.
  fs_->fail(Operation::kListDirectory, EACCES);
  EXPECT_FALSE(manager_.contentsOfDirectoryAtPath(dir_.path(), &error).has_value());
  EXPECT_EQ(error.code, NSFileReadNoPermissionError);
}

TEST_F(NSFileManagerTest, AttributesDescribeTheItemItselfNotTheLinkTarget) {
  const std::string target = dir_.file("big");
  // 5000 bytes and mode 04755 check that the size and the full permission bits, setuid included,
  // are reported.
  writeFile(target, std::string(5000, 'x'));
  ::chmod(target.c_str(), 04755);
  // Half a second after the reference date of property-list dates, 2001-01-01.
  const timespec times[2] = {{0, UTIME_OMIT}, {978307201, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  std::filesystem::create_symlink(target, dir_.file("link.plist"));

  NSError error;
  const auto file = manager_.attributesOfItemAtPath(target, &error);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->objectForKey(NSFileSize)->exactInt64Value(), 5000);
  EXPECT_EQ(*file->objectForKey(NSFileType)->stringValue(), NSFileTypeRegular);
  EXPECT_EQ(file->objectForKey(NSFilePosixPermissions)->integerValue(), 04755);
  // The modification date is compared as a PropertyList::Date, counted in seconds from the
  // property-list reference date rather than the Unix epoch.
  EXPECT_EQ(file->objectForKey(NSFileModificationDate)->dateValue(), PropertyList::Date{1.5});

  const auto link = manager_.attributesOfItemAtPath(dir_.file("link.plist"), &error);
  ASSERT_TRUE(link.has_value());
  // The link's size is the length of the path it stores, here the target's path, which shows that
  // the link itself was described and not followed.
  EXPECT_EQ(link->objectForKey(NSFileSize)->exactInt64Value(),
            static_cast<std::int64_t>(target.size()));
  EXPECT_EQ(*link->objectForKey(NSFileType)->stringValue(), NSFileTypeSymbolicLink);

  EXPECT_FALSE(manager_.attributesOfItemAtPath(dir_.file("missing"), &error).has_value());
  EXPECT_EQ(error.code, NSFileReadNoSuchFileError);
}

TEST_F(NSFileManagerTest, ReadsWholeFilesOrAtMostTheAskedLength) {
  const std::string path = dir_.file("data");
  // 200003 bytes ending in "end", so the check on the last three bytes catches a read that stops
  // early.
  writeFile(path, std::string(200000, 'y') + "end");
  NSError error;
  const auto whole = manager_.dataWithContentsOfFile(path, &error);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 200003u);
  EXPECT_EQ(std::string(whole->end() - 3, whole->end()), "end");

  // Reads through a link stop at the cap, even from a device that never ends.
  std::filesystem::create_symlink("/dev/zero", dir_.file("endless.plist"));
  // A cap of 1025 on /dev/zero yields exactly 1025 bytes: the header's cap-plus-one pattern
  // applied to a cap of 1024.
  const auto capped = manager_.dataWithContentsOfFile(dir_.file("endless.plist"), &error, 1025);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), 1025u);

  writeFile(dir_.file("empty"), "");
  // An empty file gives an empty vector, not nothing.
  EXPECT_EQ(manager_.dataWithContentsOfFile(dir_.file("empty"), &error), Bytes{});

  EXPECT_FALSE(manager_.dataWithContentsOfFile(dir_.file("missing"), &error).has_value());
  EXPECT_EQ(error.code, NSFileReadNoSuchFileError);
  // Reading a folder fails with EISDIR, which maps to NSFileReadUnknownError and not to the
  // missing-file code.
  EXPECT_FALSE(manager_.dataWithContentsOfFile(dir_.path(), &error).has_value());
  EXPECT_EQ(error.code, NSFileReadUnknownError);
  EXPECT_EQ(error.underlyingPOSIXError, EISDIR);
}

TEST_F(NSFileManagerTest, ReadingAFifoDoesNotBlock) {
  const std::string fifo = dir_.file("pipe.plist");
  // A FIFO with no writer, named like a property list, checks that a read does not hang on special
  // files.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  NSError error;
  // No writer: nothing to read, and no hang waiting for one.
  EXPECT_EQ(manager_.dataWithContentsOfFile(fifo, &error, 100), Bytes{});

  // A writer that has written nothing yet: the read fails instead of waiting.
  const UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  // The O_RDWR open keeps a writer on the FIFO with no data in it, so a blocking read would wait
  // forever; the manager returns nothing instead.
  EXPECT_FALSE(manager_.dataWithContentsOfFile(fifo, &error, 100).has_value());
}

}  // namespace
}  // namespace platform
