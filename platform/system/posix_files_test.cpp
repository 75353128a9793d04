/*
 * Exercises the real backend in a temporary directory that holds a small script and a symbolic
 * link to it. It covers stat through the link, nanosecond modification times and the set-user-ID
 * bit, and a round trip of an extended attribute with its error codes: missing attribute, missing
 * file, bad position and short buffer. It also checks that the user database finds the calling
 * user and gives nothing for an unassigned ID.
 */
#include "platform/system/posix_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/testing/temporary_directory.h"
#include "platform/system/user_database.h"

namespace platform {
namespace {

constexpr const char* kQuarantine = "com.apple.quarantine";

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.file("tool");
    // The script is 10 bytes, the size the stat test expects.
    std::ofstream(file_) << "#!/bin/sh\n";
    link_ = dir_.file("link");
    std::filesystem::create_symlink(file_, link_);
  }

  const PosixFiles& files_ = PosixFiles::system();
  testing::TemporaryDirectory dir_;
  std::string file_;
  std::string link_;
};

TEST_F(PosixFilesTest, StatGivesTheIdentityWithNanosecondTimesThroughLinks) {
  // The two entries are access time then modification time; the non-zero nanoseconds check that
  // sub-second precision survives into st_mtimespec.
  const timespec times[2] = {{1000, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  ::chmod(file_.c_str(), 04755);

  const auto st = files_.stat(file_);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value->st_size, 10);
  EXPECT_EQ(st.value->st_mtimespec.tv_sec, 1700000000);
  EXPECT_EQ(st.value->st_mtimespec.tv_nsec, 123456789);
  // The earlier chmod to 04755 set the set-user-ID bit, which must survive the 16-bit mode.
  EXPECT_NE(st.value->st_mode & S_ISUID, 0);
  EXPECT_TRUE(S_ISREG(st.value->st_mode));

  const auto throughLink = files_.stat(link_);
  ASSERT_TRUE(throughLink.ok());
  EXPECT_EQ(throughLink.value->st_ino, st.value->st_ino);
  EXPECT_EQ(throughLink.value->st_dev, st.value->st_dev);

  const auto missing = files_.stat(dir_.file("missing"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error, ENOENT);
}

TEST_F(PosixFilesTest, TellsAMissingAttributeFromOneThatCannotBeQueried) {
  // With no buffer the call only asks for the size, and the attribute has not been set yet, so
  // ENOATTR tells absence from other failures.
  auto absent = files_.getxattr(file_, kQuarantine, nullptr, 0, 0, 0);
  EXPECT_FALSE(absent.ok());
  EXPECT_EQ(absent.error, ENOATTR);

  const std::string flag = "0083;5f0e7c1a;Safari;";
  ASSERT_EQ(files_.setxattr(file_, kQuarantine, flag.data(), flag.size(), 0, 0), 0);
  // The attribute lives in the user namespace, where other Linux tools see it.
  EXPECT_EQ(::getxattr(file_.c_str(), "user.com.apple.quarantine", nullptr, 0),
            static_cast<ssize_t>(flag.size()));

  const auto size = files_.getxattr(file_, kQuarantine, nullptr, 0, 0, 0);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size.value, flag.size());
  std::string value(flag.size(), '\0');
  // Without XATTR_NOFOLLOW the link is followed to the file, and the buffer is exactly the size
  // just reported.
  const auto read = files_.getxattr(link_, kQuarantine, value.data(), value.size(), 0, 0);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(value, flag);

  // Not following the link asks the link itself, which has no such attribute.
  EXPECT_EQ(files_.getxattr(link_, kQuarantine, nullptr, 0, 0, XATTR_NOFOLLOW).error, ENOATTR);

  const auto missingFile = files_.getxattr(dir_.file("missing"), kQuarantine, nullptr, 0, 0, 0);
  EXPECT_EQ(missingFile.error, ENOENT);
  // A non-zero position is refused before any system call is made.
  EXPECT_EQ(files_.getxattr(file_, kQuarantine, nullptr, 0, 1, 0).error, EINVAL);
  char tiny[2];
  // The value is longer than two bytes, so the kernel reports ERANGE rather than copying part of
  // it.
  EXPECT_EQ(files_.getxattr(file_, kQuarantine, tiny, sizeof tiny, 0, 0).error, ERANGE);
}

TEST(UserDatabaseTest, FindsTheProcessUserAndNothingForAnUnknownOne) {
  const UserDatabase& users = UserDatabase::system();
  const auto self = users.getpwuid(users.getuid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pw_uid, ::getuid());
  EXPECT_FALSE(self->pw_name.empty());
  ASSERT_TRUE(self->pw_dir.has_value());
  // An ID with no entry gives an empty optional, not an error.
  EXPECT_FALSE(users.getpwuid(3999999999u).has_value());
}

}  // namespace
}  // namespace platform
