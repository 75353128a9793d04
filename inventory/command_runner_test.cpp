#include "inventory/command_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/testing/manual_dispatch_clock.h"
#include "platform/dispatch/timer_service.h"
#include "platform/foundation/ns_pipe.h"

namespace velk::inventory {

void PrintTo(const CommandResult& result, std::ostream* os) {
  *os << "(" << (result.output ? ::testing::PrintToString(*result.output) : "nothing") << ", "
      << result.exitStatus << ")";
}

namespace {

// The fixtures are small shell programs; time-outs are kept short.
constexpr double kGrace = 0.3;

CommandResult runShell(const std::string& script, double timeout = 10.0,
                       std::vector<std::string> extra = {}, double grace = kGrace) {
  std::vector<std::string> arguments = {"-c", script};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return runCommand("/bin/sh", arguments, kCommandOutputLimit, timeout, grace);
}

// A marker file a fixture creates from its SIGTERM trap, with a redirection rather than touch: a
// fork and exec inside the trap can lose the race against the SIGKILL on a loaded machine. Named
// per process, so that test runs side by side on one machine do not share it.
class MarkerFile {
 public:
  explicit MarkerFile(const std::string& name)
      : path_(std::filesystem::path(::testing::TempDir()) /
              ("velk-runner-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove(path_);
  }
  ~MarkerFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }
  bool exists() const { return std::filesystem::exists(path_); }

 private:
  std::filesystem::path path_;
};

TEST(RunCommandTest, ProgramsThatEndOnTheirOwn) {
  struct Case {
    const char* what;
    std::string script;
    CommandResult expected;
  };
  const std::vector<Case> cases = {
      {"exit 0, no output", "exit 0", {"", 0}},
      {"status 3 with text", "printf 'some text'; exit 3", {"some text", 3}},
      {"stderr interleaved in write order", "echo o1; echo e1 >&2; echo o2; echo e2 >&2",
       {"o1\ne1\no2\ne2\n", 0}},
      {"stdin is at end of file", "cat; echo \"after cat $?\"", {"after cat 0\n", 0}},
      {"ill-formed UTF-8 replaced", "printf '\\303('", {"\xEF\xBF\xBD(", 0}},
      {"NUL bytes kept", "printf 'a\\000b'", {std::string("a\0b", 3), 0}},
      {"killed by a signal", "echo partial; kill -KILL $$", {std::nullopt, 0}},
      {"ended by SIGTERM from elsewhere", "kill -TERM $$; exit 4", {std::nullopt, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runShell(c.script), c.expected) << c.what;
  }
}

TEST(RunCommandTest, ExactArgumentsAndOnlyTheFixedEnvironment) {
  EXPECT_EQ(runCommand("/usr/bin/env", {}),
            (CommandResult{"LANG=C\nLC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n", 0}));
  EXPECT_EQ(runCommand("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a  b", "", "$HOME", "*"}),
            (CommandResult{"[a  b][][$HOME][*]", 0}));
}

TEST(RunCommandTest, ProgramThatCannotStart) {
  EXPECT_EQ(runCommand("/nonexistent/velk-tool", {"list"}), (CommandResult{std::nullopt, 0}));
  EXPECT_EQ(runCommand("sh", {"-c", "exit 0"}), (CommandResult{std::nullopt, 0}))
      << "a bare name must not be looked up along PATH";
}

TEST(RunCommandTest, OutputOfExactlyTheLimitIsAccepted) {
  const CommandResult result = runShell("head -c 4194304 /dev/zero");
  ASSERT_TRUE(result.output.has_value());
  EXPECT_EQ(*result.output, std::string(4'194'304, '\0'));
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(RunCommandTest, OneByteOverTheLimitEndsTheRunAtOnce) {
  // Left alone the program waits 20 s; only the SIGTERM sent when the limit is crossed ends it
  // early. Its trap then exits 0, yet the run was forced and gives nothing.
  const MarkerFile marker("over-limit");
  const CommandResult result = runShell(
      "trap 'kill $! 2>/dev/null; : >\"$0\"; exit 0' TERM;"
      " head -c 4194305 /dev/zero; sleep 20 >/dev/null 2>&1 & wait",
      60.0, {marker.path()});
  EXPECT_EQ(result, (CommandResult{std::nullopt, 0}));
  EXPECT_TRUE(marker.exists()) << "no SIGTERM when the limit was crossed";
}

// The time-out and the SIGKILL after it run on a clock the test moves, each once the program is
// ready for it, so that neither the machine's load nor its clock can change the outcome.
TEST(RunCommandTest, ProgramIgnoringSigtermIsKilledAfterTheTimeOut) {
  const MarkerFile trapped("ignores-term"), ready("trap-set");
  const auto clock = std::make_shared<platform::testing::ManualDispatchClock>();
  const auto previous = platform::setDispatchClock(clock);
  platform::TimerService& timers = platform::TimerService::shared();
  const std::uint64_t timersBefore = timers.timersScheduled();
  std::optional<CommandResult> result;
  std::atomic<bool> finished = false;
  // Without SIGKILL the loop never ends.
  std::thread run([&] {
    result = runShell("trap ': >\"$0\"' TERM; : >\"$1\"; while :; do sleep 0.05; done", 60.0,
                      {trapped.path(), ready.path()}, 2.0);
    finished = true;
  });
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  const bool started = waitFor([&] {
    return ready.exists() && timers.timersScheduled() > timersBefore;
  });
  EXPECT_TRUE(started) << "the program never set its trap, or the run no time-out";
  EXPECT_FALSE(trapped.exists()) << "SIGTERM before the time-out";
  if (started) {
    clock->advance(std::chrono::seconds(60));  // the time-out: SIGTERM, which the trap only notes
    EXPECT_TRUE(waitFor([&] {
      return trapped.exists() && timers.timersScheduled() > timersBefore + 1;
    })) << "no SIGTERM at the time-out";
    clock->advance(std::chrono::seconds(2));  // the grace period: SIGKILL
  }
  // Should a step above have failed, the clock moves on until the run ends, so the test does not
  // hang as well.
  while (!finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) clock->advance(std::chrono::seconds(60));
  }
  run.join();
  platform::setDispatchClock(previous);
  EXPECT_EQ(result, (CommandResult{std::nullopt, 0}));
}

TEST(RunCommandTest, APipeHeldOpenByABackgroundChildDoesNotHangTheRun) {
  // The program exits at once but leaves a child holding its output for 5 s.
  const CommandResult result = runShell("echo out; sleep 5 &", 0.2);
  EXPECT_EQ(result, (CommandResult{std::nullopt, 0}));
}

// cat that runs until signalled, started once `prelude` has run in its shell.
std::shared_ptr<platform::NSTask> launchCat(const std::string& prelude) {
  auto task = std::make_shared<platform::NSTask>();
  task->setExecutableURL(platform::NSURL::fileURLWithPath("/bin/sh"));
  task->setArguments({"-c", prelude + " echo ready; exec cat"});
  task->setStandardInput(platform::NSPipe::pipe());
  const auto output = platform::NSPipe::pipe();
  task->setStandardOutput(output);
  EXPECT_TRUE(task->launchAndReturnError(nullptr));
  EXPECT_FALSE(output->fileHandleForReading()->availableData().empty());
  return task;
}

// Waits for the task to end; a task still running after a bound that only a hang reaches is
// killed so that the failure does not hang the test as well.
bool endsOnItsOwn(platform::NSTask& task) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (task.isRunning() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool ended = !task.isRunning();
  if (!ended) task.sendSignal(SIGKILL);
  task.waitUntilExit();
  return ended;
}

TEST(TerminateEscalatingTest, SigkillFollowsOnlyWhenSigtermWasNotEnough) {
  const auto ignoresTerm = launchCat("trap '' TERM;");
  terminateEscalating(ignoresTerm, 0.1);
  EXPECT_TRUE(endsOnItsOwn(*ignoresTerm));
  EXPECT_EQ(ignoresTerm->terminationStatus(), SIGKILL);

  const auto obeysTerm = launchCat("");
  terminateEscalating(obeysTerm, 0.1);
  EXPECT_TRUE(endsOnItsOwn(*obeysTerm));
  EXPECT_EQ(obeysTerm->terminationReason(), platform::NSTaskTerminationReasonUncaughtSignal);
  EXPECT_EQ(obeysTerm->terminationStatus(), SIGTERM);
}

TEST(TerminateIfRunningTest, SetsTheFlagOnlyForARunningProcess) {
  const auto running = launchCat("");
  const auto flag = std::make_shared<ForcedTerminationFlag>();
  terminateIfRunning(running, flag, 0.1);
  EXPECT_TRUE(flag->isSet());
  running->waitUntilExit();
  EXPECT_EQ(running->terminationStatus(), SIGTERM);

  const auto finished = std::make_shared<platform::NSTask>();
  finished->setExecutableURL(platform::NSURL::fileURLWithPath("/bin/true"));
  ASSERT_TRUE(finished->launchAndReturnError(nullptr));
  finished->waitUntilExit();
  const auto untouched = std::make_shared<ForcedTerminationFlag>();
  terminateIfRunning(finished, untouched, 0.1);
  EXPECT_FALSE(untouched->isSet());
  EXPECT_EQ(finished->terminationReason(), platform::NSTaskTerminationReasonExit);
}

}  // namespace
}  // namespace velk::inventory
