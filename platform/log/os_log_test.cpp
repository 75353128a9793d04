/*
 * Tests logging through a capturing sink. One test sends an entry at each level and checks the
 * stored fields, arguments and rendered message. Another checks that a nested capture hands back
 * to the outer one when its scope ends. A third writes from many threads and checks that each
 * thread's entries arrive whole and in order.
 */
#include "platform/log/os_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing/capturing_log_sink.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using testing::CapturingLogSink;

// The five entries arrive in call order, so indexes 0 to 4 correspond to debug, info, default,
// error and fault.
TEST(OsLogTest, CapturingSinkRecordsEveryLevelWithNamesFormatAndArguments) {
  auto capture = CapturingLogSink::install();
  const os_log_t ipc = os_log_create("velk-filter", "IPC");
  const os_log_t identity = os_log_create("velk-filter", "Identity");

  os_log_debug(identity, "no path for %{private}s", std::string("/bin/x"));
  os_log_info(ipc, "Flow metadata XPC listener started");
  os_log(ipc, "plain");
  os_log_error(ipc, "Failed to publish flow metadata: %{public}s#%{public}ld %{private}s",
               std::string("NSCocoaErrorDomain"), 4097L, std::string("connection invalid"));
  os_log_fault(ipc, "NEMachServiceName is missing");

  const std::vector<LogEntry> entries = capture->entries();
  ASSERT_THAT(entries, SizeIs(5));
  EXPECT_EQ(entries[0].type, OS_LOG_TYPE_DEBUG);
  EXPECT_EQ(entries[0].category, "Identity");
  EXPECT_EQ(entries[1].type, OS_LOG_TYPE_INFO);
  EXPECT_EQ(entries[2].type, OS_LOG_TYPE_DEFAULT);
  EXPECT_EQ(entries[4].type, OS_LOG_TYPE_FAULT);

  const LogEntry& error = entries[3];
  EXPECT_EQ(error.type, OS_LOG_TYPE_ERROR);
  EXPECT_EQ(error.subsystem, "velk-filter");
  EXPECT_EQ(error.category, "IPC");
  EXPECT_EQ(error.format, "Failed to publish flow metadata: %{public}s#%{public}ld %{private}s");
  EXPECT_THAT(error.arguments,
              ElementsAre(LogArgument::makeText("NSCocoaErrorDomain", false),
                          LogArgument::makeInteger(4097, false),
                          LogArgument::makeText("connection invalid", true)));
  EXPECT_EQ(error.message(), "Failed to publish flow metadata: NSCocoaErrorDomain#4097 <private>");

  // Four of the five entries use the IPC logger; the debug entry went to Identity and is filtered
  // out.
  EXPECT_THAT(capture->entries("velk-filter", "IPC"), SizeIs(4));
}

// The outer capture must not see "inner", and once the inner one is removed it must receive
// "outer".
TEST(OsLogTest, RemovingTheCapturingSinkRestoresThePreviousOne) {
  auto outer = CapturingLogSink::install();
  const os_log_t log = os_log_create("s", "c");
  {
    auto inner = CapturingLogSink::install();
    os_log(log, "inner");
    EXPECT_THAT(inner->messages(), ElementsAre("inner"));
  }
  os_log(log, "outer");
  EXPECT_THAT(outer->messages(), ElementsAre("outer"));
}

// Eight threads each log 200 entries formatted "t:i". Parsing each message back shows whether any
// entry was torn, lost or reordered within its thread.
TEST(OsLogTest, ConcurrentLoggingKeepsEveryEntryWhole) {
  auto capture = CapturingLogSink::install();
  const os_log_t log = os_log_create("s", "c");
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEntries; ++i) os_log(log, "%{public}d:%{public}d", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();

  // next[t] holds the index expected for thread t's next entry.
  std::vector<int> next(kThreads, 0);  // each thread's entries arrive in its own order
  for (const std::string& message : capture->messages()) {
    const int t = std::stoi(message.substr(0, message.find(':')));
    const int i = std::stoi(message.substr(message.find(':') + 1));
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << message;
  }
  // Each counter reaching 200 means every thread's entries 0..199 all arrived.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEntries));
}

}  // namespace
}  // namespace platform
