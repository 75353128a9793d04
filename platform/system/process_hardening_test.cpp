/*
 * Checks the two parsers against hand-made bytes and text, then the two readers against live
 * processes: this test process, and a set-group-ID copy of sleep run as another user. The live
 * tests take an audit token from LibProc and read through it. A token whose last word is changed
 * must read as nothing.
 */
#include "platform/system/process_hardening.h"

#include <elf.h>
#include <grp.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/libproc.h"

namespace platform {
namespace {

// Lays out each pair as two native words in this machine's byte order, as /proc/PID/auxv holds
// them: on a 64-bit build {AT_SECURE, 1} gives 16 bytes.
std::vector<std::uint8_t> auxv(std::initializer_list<std::pair<unsigned long, unsigned long>> entries) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [type, value] : entries) {
    for (const unsigned long word : {type, value}) {
      const auto* raw = reinterpret_cast<const std::uint8_t*>(&word);
      bytes.insert(bytes.end(), raw, raw + sizeof word);
    }
  }
  return bytes;
}

TEST(ProcessHardeningTest, ReadsSecureModeOnlyFromAWholeVector) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<bool> secure;
  };
  // Three pairs less their last byte: 47 bytes on a 64-bit build, which is not a whole number of
  // pairs.
  auto cut = auxv({{AT_PAGESZ, 4096}, {AT_SECURE, 1}, {AT_NULL, 0}});
  cut.pop_back();
  // A complete vector with one more pair after its end entry.
  auto trailing = auxv({{AT_SECURE, 0}, {AT_NULL, 0}, {AT_SECURE, 1}});
  const Case cases[] = {
      {"secure", auxv({{AT_PAGESZ, 4096}, {AT_SECURE, 1}, {AT_NULL, 0}}), true},
      {"not secure", auxv({{AT_SECURE, 0}, {AT_UID, 1000}, {AT_NULL, 0}}), false},
      {"no AT_SECURE", auxv({{AT_PAGESZ, 4096}, {AT_NULL, 0}}), std::nullopt},
      {"no end", auxv({{AT_SECURE, 1}}), std::nullopt},
      {"bytes after the end", trailing, std::nullopt},
      {"AT_SECURE twice", auxv({{AT_SECURE, 0}, {AT_SECURE, 1}, {AT_NULL, 0}}), std::nullopt},
      {"not whole pairs", cut, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSecureMode(c.bytes), c.secure) << c.what;
}

TEST(ProcessHardeningTest, ReadsIdentitiesAndTracerFromStatusText) {
  const std::string status =
      "Name:\tvelk-app\nUmask:\t0022\nState:\tS (sleeping)\nTracerPid:\t0\n"
      "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t990\t990\t990\nFDSize:\t64\n";
  const auto parsed = parseProcessStatus(status);
  ASSERT_TRUE(parsed.has_value());
  // Gid's fields run real, effective, saved, then one the struct has no field for. So 1000 990 990
  // 990 gives real 1000 and effective 990, which makes holdsSetIdCredentials true.
  EXPECT_EQ(*parsed, (ProcessStatus{1000, 1000, 1000, 1000, 990, 990, 0}));
  EXPECT_TRUE(parsed->holdsSetIdCredentials());

  struct Case {
    const char* what;
    std::string text;
  };
  const Case refused[] = {
      {"no tracer line", "Uid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n"},
      {"a line twice", "TracerPid:\t0\nTracerPid:\t7\nUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n"},
      {"three ids", "TracerPid:\t0\nUid:\t1\t1\t1\nGid:\t1\t1\t1\t1\n"},
      {"not a number", "TracerPid:\tx\nUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n"},
      {"negative tracer", "TracerPid:\t-3\nUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n"},
      {"too long", "TracerPid:\t0\nUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n" +
                       std::string(kMaxStatusBytes, 'x')},
  };
  for (const Case& c : refused) EXPECT_FALSE(parseProcessStatus(c.text).has_value()) << c.what;
}

TEST(ProcessHardeningTest, ReadsALiveProcess) {
  const auto token = LibProc::system().auditTokenForPid(::getpid());
  ASSERT_TRUE(token.has_value());
  const auto status = processStatus(*token);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->effectiveUid, ::geteuid());
  EXPECT_EQ(status->realGid, ::getgid());
  // getauxval reads this process's own vector, so the reader must agree with it whether or not the
  // tests were started in secure mode.
  EXPECT_EQ(processStartedInSecureMode(*token), ::getauxval(AT_SECURE) != 0);

  audit_token_t stale = *token;
  stale.val[7] ^= 1;  // another generation: a process that would have reused the ID
  EXPECT_FALSE(processStatus(stale).has_value());
  EXPECT_FALSE(processStartedInSecureMode(stale).has_value());
}

// A copy of sleep set-group-ID to a group nobody has, started by another user: the kernel starts
// it in secure mode, and its effective group is the file's.
TEST(ProcessHardeningTest, ASetGroupIdStartIsSecure) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a set-group-ID file of another group needs root";
  char folder[] = "/tmp/velk-hardening-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // mkdtemp makes the folder 0700, and the child, no longer root when it execs, must be able to
  // pass through it.
  ASSERT_EQ(::chmod(folder, 0755), 0);
  const std::string program = std::string(folder) + "/sleep";
  constexpr gid_t kGroup = 64991;
  ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
  ASSERT_EQ(::chown(program.c_str(), 0, kGroup), 0);
  // The set-group-ID bit with rwxr-xr-x: any user who runs the file gets effective group kGroup.
  ASSERT_EQ(::chmod(program.c_str(), 02755), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Groups are set before the user ID, since a process that is no longer root may not change
    // them. setgroups(0) drops root's extra groups, and exit 127 marks any failed step or exec.
    if (::setresgid(64990, 64990, 64990) == 0 && ::setgroups(0, nullptr) == 0 &&
        ::setresuid(64990, 64990, 64990) == 0) {
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  std::optional<ProcessStatus> status;
  std::optional<audit_token_t> token;
  // Up to 6000 rounds of 10 ms, a minute in all. Before exec the child shows another effective
  // group, so only effective group kGroup shows it runs the copy.
  for (int i = 0; i < 6000; ++i) {  // until it runs the copy; only a hang waits longer
    token = LibProc::system().auditTokenForPid(child);
    status = token ? processStatus(*token) : std::nullopt;
    if (status && status->effectiveGid == kGroup) break;
    ::usleep(10'000);
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->effectiveGid, kGroup);
  EXPECT_EQ(status->realGid, 64990u);
  EXPECT_TRUE(status->holdsSetIdCredentials());
  EXPECT_EQ(status->tracer, 0);
  // Root may read the auxiliary vector of a process that is not dumpable.
  EXPECT_EQ(processStartedInSecureMode(*token), true);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

}  // namespace
}  // namespace platform
