/*
 * Exercises NSTask end to end with real programs: /bin/sh, /bin/cat and /usr/bin/env. runProgram
 * connects stdout and stderr to one pipe and stdin to the null device. It reads the pipe to the
 * end before waiting, then returns the output together with the exit status and reason. Other
 * tests drive a task by hand to check signals, descriptor isolation, launch failures and reaping
 * after the task object is gone.
 */
#include "platform/foundation/ns_task.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

// Polls `done` every millisecond; gives up after a bound that only a hang reaches.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string readAll(NSFileHandle& handle) {
  std::string text;
  // The loop stops at the first empty chunk. On a pipe that happens once every write end is
  // closed: ours at launch, and the child's and its descendants' when they finish.
  for (auto chunk = handle.availableData(); !chunk.empty(); chunk = handle.availableData()) {
    text.append(chunk.begin(), chunk.end());
  }
  return text;
}

struct ChildRun {
  std::string output;
  int status;
  NSTaskTerminationReason reason;
};

// Runs the program with stdout and stderr on one pipe and stdin from the null device.
ChildRun runProgram(const std::string& path, const std::vector<std::string>& arguments,
               std::optional<std::map<std::string, std::string>> environment = std::nullopt) {
  NSTask task;
  task.setExecutableURL(NSURL::fileURLWithPath(path));
  task.setArguments(arguments);
  if (environment) task.setEnvironment(*environment);
  const auto pipe = NSPipe::pipe();
  task.setStandardOutput(pipe);
  task.setStandardError(pipe);
  task.setStandardInput(NSFileHandle::fileHandleWithNullDevice());
  NSError error;
  EXPECT_TRUE(task.launchAndReturnError(&error)) << error.localizedDescription;
  // The pipe is read before waitUntilExit, because a child writing more than the pipe holds would
  // block forever if we waited first.
  ChildRun run{readAll(*pipe->fileHandleForReading()), 0, NSTaskTerminationReasonExit};
  task.waitUntilExit();
  run.status = task.terminationStatus();
  run.reason = task.terminationReason();
  return run;
}

ChildRun runShell(const std::string& script) { return runProgram("/bin/sh", {"-c", script}); }

TEST(NSTaskTest, ReportsExitStatusOrSignal) {
  struct Case {
    const char* script;
    int status;
    NSTaskTerminationReason reason;
  };
  // For a death by signal the status is the signal number itself, not 128 plus it as a shell would
  // report.
  for (const Case& c : {Case{"exit 0", 0, NSTaskTerminationReasonExit},
                        Case{"exit 3", 3, NSTaskTerminationReasonExit},
                        Case{"exit 255", 255, NSTaskTerminationReasonExit},
                        Case{"kill -KILL $$", SIGKILL, NSTaskTerminationReasonUncaughtSignal},
                        Case{"kill -TERM $$", SIGTERM, NSTaskTerminationReasonUncaughtSignal}}) {
    const ChildRun run = runShell(c.script);
    EXPECT_EQ(run.status, c.status) << c.script;
    EXPECT_EQ(run.reason, c.reason) << c.script;
  }
}

TEST(NSTaskTest, PassesArgumentsAndExactlyTheGivenEnvironment) {
  // The empty and "*" arguments arrive unchanged, showing that nothing splits or expands them on
  // the way to the child.
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "printf '[%s]' \"$0\" \"$@\"", "name", "two words", "", "*"})
                .output,
            "[name][two words][][*]");
  // std::map iterates its keys in sorted order, so A is placed in the child's environment before B
  // and env prints it first.
  EXPECT_EQ(runProgram("/usr/bin/env", {}, {{{"B", "2"}, {"A", "x y"}}}).output, "A=x y\nB=2\n");
  // An empty map means no variables at all, not inheritance.
  EXPECT_EQ(runProgram("/usr/bin/env", {}, std::map<std::string, std::string>{}).output, "");
}

TEST(NSTaskTest, WithoutAnEnvironmentTheChildInheritsOurs) {
  ASSERT_EQ(::setenv("VELK_TASK_TEST_MARK", "inherited", 1), 0);
  const ChildRun run = runShell("printf %s \"$VELK_TASK_TEST_MARK\"");
  ::unsetenv("VELK_TASK_TEST_MARK");
  EXPECT_EQ(run.output, "inherited");
}

TEST(NSTaskTest, ChildGetsOnlyItsStandardStreams) {
  // A descriptor of ours that is not close-on-exec must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are taken, so the new one is 3 or above, within the range that closefrom(3)
  // closes in the child.
  ASSERT_GE(leaked, 3);
  // The shell prints each listed descriptor that exists in its own /proc entry, then where stdin
  // points; the leaked number must be absent.
  const std::string script = "for fd in 0 1 2 " + std::to_string(leaked) +
                             "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done;"
                             " readlink /proc/$$/fd/0";
  const ChildRun run = runShell(script);
  ::close(leaked);
  EXPECT_EQ(run.output, "0 1 2 /dev/null\n");
}

TEST(NSTaskTest, ChildStartsWithDefaultSignalHandling) {
  // Our blocked or ignored SIGTERM must not carry over, or terminate would do nothing.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previousMask;
  // Blocking and ignoring are set before launch and undone right after it, so the rest of the test
  // process is left unaltered.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousAction {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previousAction), 0);

  NSTask task;
  task.setExecutableURL(NSURL::fileURLWithPath("/bin/cat"));
  const auto input = NSPipe::pipe();
  // With its input pipe open, cat keeps running until it is signalled.
  task.setStandardInput(input);
  const bool launched = task.launchAndReturnError(nullptr);
  ::sigaction(SIGTERM, &previousAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ASSERT_TRUE(launched);

  task.terminate();
  const bool ended = eventually([&] { return !task.isRunning(); });
  // SIGKILL is sent only when SIGTERM failed to end the child, so waitUntilExit cannot hang the
  // test.
  if (!ended) task.sendSignal(SIGKILL);
  task.waitUntilExit();
  EXPECT_TRUE(ended);
  EXPECT_EQ(task.terminationStatus(), SIGTERM);
}

TEST(NSTaskTest, StandardInputFromTheNullDeviceIsAtEndOfFile) {
  const ChildRun run = runShell("cat; echo \"read $?\"");
  EXPECT_EQ(run.output, "read 0\n");
}

TEST(NSTaskTest, SignalsReachOnlyTheLiveChild) {
  // cat runs until its input pipe is closed or it is signalled.
  NSTask task;
  EXPECT_EQ(task.processIdentifier(), 0);
  EXPECT_FALSE(task.isRunning());
  EXPECT_FALSE(task.sendSignal(SIGTERM));
  task.waitUntilExit();  // not launched: returns at once

  task.setExecutableURL(NSURL::fileURLWithPath("/bin/cat"));
  const auto input = NSPipe::pipe();
  task.setStandardInput(input);
  ASSERT_TRUE(task.launchAndReturnError(nullptr));
  EXPECT_GT(task.processIdentifier(), 0);
  EXPECT_TRUE(task.isRunning());

  task.terminate();
  task.waitUntilExit();
  EXPECT_FALSE(task.isRunning());
  EXPECT_EQ(task.terminationReason(), NSTaskTerminationReasonUncaughtSignal);
  EXPECT_EQ(task.terminationStatus(), SIGTERM);
  // Reaped: the ID may belong to someone else now, and nothing is sent to it.
  EXPECT_FALSE(task.sendSignal(SIGKILL));
  // terminate after reaping does nothing, since sendSignal refuses once exit_ is set.
  task.terminate();
  // The parent's copy of the child's end was closed at launch.
  EXPECT_EQ(input->fileHandleForReading()->fileDescriptor(), -1);
  EXPECT_FALSE(task.launchAndReturnError(nullptr));  // a task launches once
}

TEST(NSTaskTest, IsRunningTurnsFalseWhenTheChildExitsBeforeAnyWait) {
  NSTask task;
  task.setExecutableURL(NSURL::fileURLWithPath("/bin/cat"));
  const auto input = NSPipe::pipe();
  task.setStandardInput(input);
  ASSERT_TRUE(task.launchAndReturnError(nullptr));
  EXPECT_TRUE(task.isRunning());
  // Only the read end went to the child, so once our write end is closed no writer is left, and
  // cat exits with status 0.
  ASSERT_TRUE(input->fileHandleForWriting()->closeAndReturnError(nullptr));  // cat sees EOF
  EXPECT_TRUE(eventually([&] { return !task.isRunning(); }));
  task.waitUntilExit();
  EXPECT_EQ(task.terminationReason(), NSTaskTerminationReasonExit);
  EXPECT_EQ(task.terminationStatus(), 0);
}

TEST(NSTaskTest, LaunchFailuresAreReported) {
  const std::filesystem::path notExecutable =
      std::filesystem::path(::testing::TempDir()) / "velk-not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(notExecutable, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write);
  struct Case {
    std::string path;
    int code;
  };
  // The path with a NUL is refused before any spawn. "/" is a directory and, like the file without
  // execute permission, fails with EACCES.
  for (const Case& c : {Case{"/nonexistent/velk-tool", ENOENT},
                        Case{std::string("/bin/true\0/x", 12), EINVAL},
                        Case{notExecutable.string(), EACCES}, Case{"/", EACCES}}) {
    NSTask task;
    task.setExecutableURL(NSURL::fileURLWithPath(c.path));
    NSError error;
    EXPECT_FALSE(task.launchAndReturnError(&error)) << c.path;
    EXPECT_EQ(error.domain, NSPOSIXErrorDomain) << c.path;
    EXPECT_EQ(error.code, c.code) << c.path;
    EXPECT_FALSE(task.isRunning());
    EXPECT_EQ(task.processIdentifier(), 0);
  }
  std::filesystem::remove(notExecutable);

  NSTask withNul;
  withNul.setExecutableURL(NSURL::fileURLWithPath("/bin/true"));
  // A NUL inside an argument is refused just as one in the path is.
  withNul.setArguments({std::string("a\0b", 3)});
  EXPECT_FALSE(withNul.launchAndReturnError(nullptr));
}

// Reads the state letter that follows ") " in /proc/<pid>/stat, searching from the end because the
// command name may itself contain parentheses.
bool isZombieOrGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return true;
  const auto close = content.rfind(')');
  return close == std::string::npos || content.substr(close + 2, 1) != "Z";
}

TEST(NSTaskTest, AChildOutlivingItsTaskIsStillReaped) {
  const auto input = NSPipe::pipe();
  pid_t pid = 0;
  {
    NSTask task;
    task.setExecutableURL(NSURL::fileURLWithPath("/bin/cat"));
    task.setStandardInput(input);
    ASSERT_TRUE(task.launchAndReturnError(nullptr));
    // The task is destroyed while cat is still blocked on its input, so the destructor hands the
    // reaping over to a background thread.
    pid = task.processIdentifier();
  }
  ASSERT_TRUE(input->fileHandleForWriting()->closeAndReturnError(nullptr));
  // The /proc entry remains while the child is a zombie, so it disappears only after the
  // background thread has reaped it.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
      << "process " << pid << (isZombieOrGone(pid) ? " left as a zombie" : " still there");
}

}  // namespace
}  // namespace platform
