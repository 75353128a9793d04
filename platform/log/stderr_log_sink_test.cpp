#include "platform/log/stderr_log_sink.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

// A memory file standing in for standard error.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("log", MFD_CLOEXEC)) {}
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string out(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

LogEntry entry(os_log_type_t type, std::string format, std::vector<LogArgument> arguments = {}) {
  return LogEntry{type, "velk-filter", "Enforcement", std::move(format), std::move(arguments)};
}

TEST(StderrLogSinkTest, WritesOneLinePerEntryAtOrAboveTheMinimum) {
  MemoryFile file;
  StderrLogSink sink(OS_LOG_TYPE_INFO, file.fd());
  sink.write(entry(OS_LOG_TYPE_DEBUG, "Dropped a new flow"));
  sink.write(entry(OS_LOG_TYPE_ERROR, "Failed to save the block list: %{public}s#%{public}ld %{private}s",
                   {LogArgument::makeText("NSPOSIXErrorDomain", false), LogArgument::makeInteger(28, false),
                    LogArgument::makeText("No space left on device", true)}));
  sink.write(entry(OS_LOG_TYPE_INFO, "path %{public}s", {LogArgument::makeText("/tmp/a\nFault fake", false)}));

  const std::string out = file.contents();
  EXPECT_EQ(out.find("Dropped"), std::string::npos);
  const auto firstEnd = out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_TRUE(out.substr(0, firstEnd).ends_with(
      "Error [velk-filter:Enforcement] Failed to save the block list: NSPOSIXErrorDomain#28 <private>"))
      << out;
  // A newline inside an argument cannot start a forged entry of its own.
  EXPECT_TRUE(out.substr(firstEnd + 1).ends_with(
      "Info [velk-filter:Enforcement] path /tmp/a\\nFault fake\n"))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_FALSE(sink.isEnabled(OS_LOG_TYPE_DEBUG));
  EXPECT_TRUE(sink.isEnabled(OS_LOG_TYPE_FAULT));
}

TEST(StderrLogSinkTest, MinimumLevelComesFromTheSetting) {
  struct Case {
    std::optional<const char*> setting;
    os_log_type_t expected;
  };
  const Case cases[] = {
      {std::nullopt, OS_LOG_TYPE_INFO},     {"debug", OS_LOG_TYPE_DEBUG},
      {"error", OS_LOG_TYPE_ERROR},         {"fault", OS_LOG_TYPE_FAULT},
      {"DEBUG", OS_LOG_TYPE_INFO},          {"", OS_LOG_TYPE_INFO},
  };
  const char* saved = getenv("VELK_LOG_LEVEL");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.setting) {
      setenv("VELK_LOG_LEVEL", *c.setting, 1);
    } else {
      unsetenv("VELK_LOG_LEVEL");
    }
    EXPECT_EQ(StderrLogSink::minimumFromEnvironment(), c.expected) << c.setting.value_or("(unset)");
  }
  if (previous) {
    setenv("VELK_LOG_LEVEL", previous->c_str(), 1);
  } else {
    unsetenv("VELK_LOG_LEVEL");
  }
}

}  // namespace
}  // namespace platform
