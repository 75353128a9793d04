#include "inventory/command_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/ns_file_handle.h"
#include "platform/foundation/ns_pipe.h"
#include "platform/foundation/unicode_text.h"

namespace velk::inventory {
namespace {

const std::map<std::string, std::string>& toolEnvironment() {
  static const std::map<std::string, std::string> environment = {
      {"LANG", "C"},
      {"LC_ALL", "C"},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  return environment;
}

// Seconds as dispatch nanoseconds; negative and NaN count as 0, and a century is plenty.
std::int64_t nanoseconds(double seconds) {
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  if (!(seconds > 0)) return 0;
  return static_cast<std::int64_t>(std::min(seconds, kLongest) * platform::NSEC_PER_SEC);
}

platform::dispatch_queue_t utilityQueue() {
  return platform::dispatch_get_global_queue(platform::QOS_CLASS_UTILITY, 0);
}

// After the escalation the pipe normally reaches end of file at once; this much more is allowed
// before the runner stops waiting for a pipe that something else keeps open.
constexpr std::chrono::milliseconds kPipeDrainAllowance{1000};

}  // namespace

void terminateEscalating(const std::shared_ptr<platform::NSTask>& task,
                         double terminationGracePeriod) {
  task->terminate();
  // The follow-up holds the task rather than its process ID: the task signals through its own
  // pidfd, which can only reach that same process, and only until it has been reaped.
  platform::dispatch_after(
      platform::dispatch_time(platform::DISPATCH_TIME_NOW, nanoseconds(terminationGracePeriod)),
      utilityQueue(), [task] {
        if (task->isRunning()) task->sendSignal(SIGKILL);
      });
}

void terminateIfRunning(const std::shared_ptr<platform::NSTask>& task,
                        const std::shared_ptr<ForcedTerminationFlag>& flag,
                        double terminationGracePeriod) {
  if (!task->isRunning()) return;
  flag->set();
  terminateEscalating(task, terminationGracePeriod);
}

CommandResult runCommand(const std::string& executablePath,
                         const std::vector<std::string>& arguments, std::int64_t outputLimit,
                         double timeout, double terminationGracePeriod) {
  const auto task = std::make_shared<platform::NSTask>();
  task->setExecutableURL(platform::NSURL::fileURLWithPath(executablePath));
  task->setArguments(arguments);
  task->setEnvironment(toolEnvironment());
  const std::shared_ptr<platform::NSPipe> pipe = platform::NSPipe::pipe();
  if (!pipe) return {};
  task->setStandardOutput(pipe);
  task->setStandardError(pipe);
  task->setStandardInput(platform::NSFileHandle::fileHandleWithNullDevice());
  if (!task->launchAndReturnError(nullptr)) return {};

  const auto flag = std::make_shared<ForcedTerminationFlag>();
  const platform::dispatch_work_item_t timeoutItem =
      platform::dispatch_block_create([task, flag, terminationGracePeriod] {
        terminateIfRunning(task, flag, terminationGracePeriod);
      });
  platform::dispatch_after(
      platform::dispatch_time(platform::DISPATCH_TIME_NOW, nanoseconds(timeout)), utilityQueue(),
      timeoutItem);
  const auto stopWaitingForThePipe =
      std::chrono::steady_clock::now() +
      std::chrono::nanoseconds(nanoseconds(timeout) + nanoseconds(terminationGracePeriod)) +
      kPipeDrainAllowance;

  const std::shared_ptr<platform::NSFileHandle>& reader = pipe->fileHandleForReading();
  std::vector<std::uint8_t> collected;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stopWaitingForThePipe - std::chrono::steady_clock::now());
    if (!reader->waitUntilReadable(std::max(left, std::chrono::milliseconds(0)))) {
      // Something that outlived the run (a background child of the tool) holds the pipe: the
      // output may be incomplete, so the run counts as forced.
      flag->set();
      if (task->isRunning()) terminateEscalating(task, terminationGracePeriod);
      break;
    }
    const std::vector<std::uint8_t> chunk = reader->availableData();
    if (chunk.empty()) break;
    collected.insert(collected.end(), chunk.begin(), chunk.end());
    if (static_cast<std::int64_t>(collected.size()) > outputLimit) {
      flag->set();
      terminateEscalating(task, terminationGracePeriod);
      break;
    }
  }
  task->waitUntilExit();
  platform::dispatch_block_cancel(timeoutItem);
  reader->closeAndReturnError(nullptr);

  if (flag->isSet() || task->terminationReason() != platform::NSTaskTerminationReasonExit) {
    return {};
  }
  return {platform::decodeUTF8Replacing(collected), task->terminationStatus()};
}

}  // namespace velk::inventory
