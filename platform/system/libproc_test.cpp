#include "platform/system/libproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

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
  // Both kinds of generation grow: the child started after this test program.
  const auto self = libproc.auditTokenForPid(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_GE(audit_token_to_pidversion(*token), audit_token_to_pidversion(*self));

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

std::string pathOf(pid_t pid) {
  std::array<char, 4096> path{};
  return proc_pidpath(pid, path.data(), path.size()) > 0 ? std::string(path.data()) : "";
}

TEST_F(LibProcTest, APathIsThePathTheProgramWasStartedFrom) {
  const std::string dir = dir_.path();
  const auto copyOfSleep = [&](const std::string& name) {
    std::filesystem::copy_file(sleepPath_, dir + "/" + name);
    return dir + "/" + name;
  };
  struct Case {
    const char* what;
    std::string file;                           // started from here
    std::function<void(const std::string&)> after;  // then this is done to it
    std::string expected;
  } cases[] = {
      {"removed", copyOfSleep("removed"), [](const std::string& f) { std::filesystem::remove(f); },
       dir + "/removed"},
      {"replaced by a rename over it", copyOfSleep("replaced"),
       [&](const std::string& f) { std::filesystem::rename(copyOfSleep("other"), f); },
       dir + "/replaced"},
      {"removed, with a hard link left", copyOfSleep("linked"),
       [&](const std::string& f) {
         std::filesystem::create_hard_link(f, dir + "/elsewhere");
         std::filesystem::remove(f);
       },
       dir + "/linked"},
      {"really named so", copyOfSleep("named (deleted)"), [](const std::string&) {},
       dir + "/named (deleted)"},
      {"really named so, then removed", copyOfSleep("gone (deleted)"),
       [](const std::string& f) { std::filesystem::remove(f); }, dir + "/gone (deleted)"},
      {"ill-formed name", copyOfSleep("sl\xFFp\xC3\x28"), [](const std::string&) {},
       dir + "/sl\uFFFDp\uFFFD("},
  };
  for (const auto& c : cases) {
    Child child(c.file, "sleeper");
    ASSERT_GT(child.pid(), 0) << c.what;
    c.after(c.file);
    EXPECT_EQ(pathOf(child.pid()), c.expected) << c.what;
    const auto executable = openProcessExecutable(child.pid(), O_RDONLY);
    ASSERT_TRUE(executable.has_value()) << c.what;
    EXPECT_EQ(executable->path, c.expected) << c.what;
    EXPECT_TRUE(executable->file.valid()) << c.what;
  }
}

// Links of descriptors are read through a folder the process keeps open; a forked child must read
// its own descriptors, not its parent's of the same numbers.
TEST_F(LibProcTest, AForkedChildReadsPathsOfItsOwnDescriptors) {
  Child child(sleepPath_, "sleeper");
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(pathOf(child.pid()), sleepPath_);  // the parent has read a link before the fork
  // Held open in the parent only, on the number the child's next descriptor gets.
  const UniqueFd parentOnly(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parentOnly.valid());
  int status = 0;
  const pid_t forked = ::fork();
  if (forked == 0) {
    ::close(parentOnly.get());
    const auto executable = openProcessExecutable(child.pid(), O_RDONLY);
    ::_exit(executable && executable->path == sleepPath_ ? 0 : 1);
  }
  ASSERT_GT(forked, 0);
  ASSERT_EQ(::waitpid(forked, &status, 0), forked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LibProcTest, AnIllFormedNameBecomesWellFormedAndIsNeverCutInsideACharacter) {
  const std::string link = dir_.file("ab\xFF\xFE");
  std::filesystem::create_symlink(sleepPath_, link);
  Child child(link, "sleeper");
  ASSERT_GT(child.pid(), 0);
  std::array<char, 64> name{};
  EXPECT_EQ(proc_name(child.pid(), name.data(), name.size()), 8);
  EXPECT_EQ(std::string(name.data()), "ab\uFFFD\uFFFD");
  // Room for "ab" and two bytes of the first U+FFFD: the cut falls before it.
  std::array<char, 5> small{};
  EXPECT_EQ(proc_name(child.pid(), small.data(), small.size()), 2);
  EXPECT_EQ(std::string(small.data()), "ab");
}

constexpr std::string_view kSkipped = "skipped: ";

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.close();
  return file.good();
}

// Gives this process a PID and a mount namespace. Without the privilege for that, a user
// namespace of its own gives it, where the kernel lets ordinary users make one.
std::string unsharePidAndMounts() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) return "";
  if (errno != EPERM) return "unshare: " + std::string(strerror(errno));
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) {
    return std::string(kSkipped) + "neither a PID namespace nor a user namespace may be made (" +
           strerror(errno) + ")";
  }
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return std::string(kSkipped) + "the user namespace's IDs cannot be mapped";
  }
  return "";
}

// Runs `body` as the first process of a new PID namespace with its own /proc, where the ID of
// the next process can be chosen; returns what went wrong in it, or "" when nothing did, or
// kSkipped and why the namespace could not be made.
std::string inPidNamespace(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
  const UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  const pid_t outer = ::fork();
  if (outer == 0) {
    const auto report = [&](const std::string& text) {
      (void)!::write(writeEnd.get(), text.data(), text.size());
      ::_exit(0);
    };
    if (const std::string failed = unsharePidAndMounts(); !failed.empty()) report(failed);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report("mount / private");
    }
    const pid_t first = ::fork();
    if (first == 0) {
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        // A user namespace may not mount a /proc that the one it sees partly hides.
        report((errno == EPERM ? std::string(kSkipped) : std::string()) +
               "mount /proc: " + strerror(errno));
      }
      report(body());
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
  }
  writeEnd.reset();
  std::string result;
  char chunk[512];
  for (ssize_t n; (n = ::read(readEnd.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += "the namespace's process died\n";
  return result;
}

// In a PID namespace: the next process started gets `pid`, if it is free.
bool nextPidWillBe(pid_t pid) {
  return writeFile("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
}

pid_t forkSleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

TEST(AuditTokenGenerationTest, ATokenNeverNamesTheNextProcessOfItsPid) {
  // The old process is reaped and its ID handed out again at once, a hundred times: well within
  // one clock tick each, so a start time would be shared by old and new.
  const std::string failures = inPidNamespace([] {
    std::string out;
    const LibProc& libproc = LibProc::system();
    for (int round = 0; round < 100 && out.empty(); ++round) {
      const pid_t old = forkSleeper();
      const auto token = libproc.auditTokenForPid(old);
      if (!token || !libproc.isTokenCurrent(*token)) out += "no current token for the old one\n";
      ::kill(old, SIGKILL);
      ::waitpid(old, nullptr, 0);
      if (!nextPidWillBe(old)) return std::string("cannot write ns_last_pid");
      const pid_t replacement = forkSleeper();
      if (replacement != old) out += "the ID was not reused\n";
      const auto fresh = libproc.auditTokenForPid(replacement);
      if (token && libproc.isTokenCurrent(*token)) out += "the old token names the new process\n";
      if (token && libproc.pidfdForAuditToken(*token)) out += "the old token gives a pidfd\n";
      if (!fresh || !libproc.isTokenCurrent(*fresh)) out += "no current token for the new one\n";
      if (token && fresh &&
          audit_token_to_pidversion(*token) == audit_token_to_pidversion(*fresh)) {
        out += "old and new share a generation\n";
      }
      ::kill(replacement, SIGKILL);
      ::waitpid(replacement, nullptr, 0);
    }
    return out;
  });
  if (failures.starts_with(kSkipped)) GTEST_SKIP() << failures.substr(kSkipped.size());
  EXPECT_EQ(failures, "");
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
