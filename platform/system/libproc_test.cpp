#include "platform/system/libproc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/testing/temporary_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/system/audit_token.h"
#include "platform/system/testing/audit_token_builder.h"

extern char** environ;

namespace platform {
namespace {

// A running `sleep`, started through a link named `name`; killed and reaped on destruction
// unless stop() reaped it already.
class Child {
 public:
  Child(const std::string& program, const std::string& name) {
    std::string arg0 = name;
    std::string seconds = "30";
    char* argv[] = {arg0.data(), seconds.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    // Until the exec is done the child is still a copy of this test program.
    const auto exe = "/proc/" + std::to_string(pid_) + "/exe";
    const auto target = std::filesystem::canonical(program);
    for (int tries = 0; tries < 5000; ++tries) {
      std::error_code ec;
      if (std::filesystem::read_symlink(exe, ec) == target) return;
      const timespec millisecond{0, 1'000'000};
      ::nanosleep(&millisecond, nullptr);
    }
    ADD_FAILURE() << "child did not exec " << program;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::uint64_t ticksSinceBoot() {
  std::ifstream uptime("/proc/uptime");
  double seconds = 0;
  uptime >> seconds;
  return static_cast<std::uint64_t>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK))) + 1;
}

class LibProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sleepPath_ = std::filesystem::canonical("/bin/sleep").string();
    // The name holds ") " so that a parser splitting /proc/PID/stat on the first ")" goes wrong.
    link_ = dir_.file("x) 1 2 (y");
    std::filesystem::create_symlink(sleepPath_, link_);
  }

  testing::TemporaryDirectory dir_;
  std::string sleepPath_;
  std::string link_;
};

TEST_F(LibProcTest, DescribesALiveChildAndForgetsItWhenItIsGone) {
  Child child(link_, "sleeper");
  ASSERT_GT(child.pid(), 0);
  const LibProc& libproc = LibProc::system();

  const auto token = libproc.auditTokenForPid(child.pid());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(audit_token_to_pid(*token), child.pid());
  EXPECT_EQ(token->val[1], ::geteuid());
  EXPECT_EQ(token->val[2], ::getegid());
  EXPECT_EQ(token->val[3], ::getuid());
  EXPECT_EQ(token->val[4], ::getgid());
  EXPECT_TRUE(libproc.isTokenCurrent(*token));
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  ASSERT_TRUE(pidfd.valid());
  EXPECT_EQ(libproc.auditTokenForPidfd(pidfd.get()), token);
  // The generation is the start time: after our own start and before now.
  const auto self = libproc.auditTokenForPid(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_GE(audit_token_to_pidversion(*token), audit_token_to_pidversion(*self));
  EXPECT_LE(audit_token_to_pidversion(*token), ticksSinceBoot());

  std::array<char, 4096> path;
  EXPECT_EQ(proc_pidpath(child.pid(), path.data(), path.size()),
            static_cast<int>(sleepPath_.size()));
  EXPECT_EQ(std::string(path.data()), sleepPath_);
  std::array<char, 64> name;
  const int nameLength = proc_name(child.pid(), name.data(), name.size());
  EXPECT_EQ(std::string(name.data()), "x) 1 2 (y");
  EXPECT_EQ(nameLength, 9);

  child.stop();
  EXPECT_FALSE(libproc.isTokenCurrent(*token));
  EXPECT_FALSE(libproc.auditTokenForPid(audit_token_to_pid(*token)).has_value());
  EXPECT_FALSE(libproc.auditTokenForPidfd(pidfd.get()).has_value());
  EXPECT_FALSE(libproc.auditTokenForPidfd(-1).has_value());
  path.fill('x');
  name.fill('x');
  EXPECT_LT(proc_pidpath(audit_token_to_pid(*token), path.data(), path.size()), 1);
  EXPECT_LT(proc_name(audit_token_to_pid(*token), name.data(), name.size()), 1);
  EXPECT_EQ(path, decltype(path){});
  EXPECT_EQ(name, decltype(name){});
}

TEST_F(LibProcTest, ATokenOfAnotherGenerationIsNotCurrent) {
  const auto self = LibProc::system().auditTokenForPid(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(LibProc::system().isTokenCurrent(*self));
  const auto stale = testing::makeAuditToken(::getpid(), audit_token_to_pidversion(*self) - 1);
  EXPECT_FALSE(LibProc::system().isTokenCurrent(stale));
  EXPECT_FALSE(LibProc::system().isTokenCurrent(testing::makeAuditToken(0, 0)));
  EXPECT_FALSE(LibProc::system().isTokenCurrent(testing::makeAuditToken(-1, 0)));
}

TEST_F(LibProcTest, BuffersThatAreTooSmall) {
  Child child(link_, "sleeper");
  ASSERT_GT(child.pid(), 0);
  // A path that does not fit is a failure; a name is cut to fit, as libproc does.
  std::array<char, 8> small;
  small.fill('x');
  EXPECT_EQ(proc_pidpath(child.pid(), small.data(), small.size()), 0);
  EXPECT_EQ(small, decltype(small){});
  EXPECT_EQ(proc_name(child.pid(), small.data(), small.size()), 7);
  EXPECT_EQ(std::string(small.data()), "x) 1 2 ");
  EXPECT_EQ(proc_pidpath(child.pid(), nullptr, 0), 0);
}

TEST(AuditTokenTest, BytesRoundTripAndOnlyThirtyTwoBytesMakeAToken) {
  const audit_token_t token = testing::makeAuditToken(4242, 77);
  const auto bytes = auditTokenBytes(token);
  EXPECT_EQ(auditTokenFromBytes(bytes), token);
  EXPECT_EQ(audit_token_to_pid(*auditTokenFromBytes(bytes)), 4242);
  EXPECT_EQ(audit_token_to_pidversion(*auditTokenFromBytes(bytes)), 77u);
  EXPECT_FALSE(auditTokenFromBytes(std::span(bytes).first(31)).has_value());
  std::array<std::uint8_t, 33> longer{};
  EXPECT_FALSE(auditTokenFromBytes(longer).has_value());
  // The words are in the buffer's (native) byte order: the pid is word 5.
  std::uint32_t word5 = 0;
  std::memcpy(&word5, bytes.data() + 20, 4);
  EXPECT_EQ(word5, 4242u);
}

}  // namespace
}  // namespace platform
