/*
 * Checks the sink against an in-memory file for level filtering, the line layout after the varying
 * time and process prefix, escaping of a newline inside an argument, and the two environment
 * settings. ScopedSetting sets or unsets a variable for each case and restores the earlier value
 * when the test ends, so settings do not leak from one test into another.
 */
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
  // memfd_create gives an anonymous Linux file that reads back what the sink wrote, and
  // MFD_CLOEXEC keeps it out of child processes.
  MemoryFile() : fd_(memfd_create("log", MFD_CLOEXEC)) {}
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    // The size comes from seeking to the end, and pread reads from offset 0, so the result does
    // not depend on the current file position.
    std::string out(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

LogEntry entry(os_log_type_t type, std::string format, std::vector<LogArgument> arguments = {}) {
  // Every entry shares one subsystem and category, so the expected lines differ only in type and
  // message.
  return LogEntry{type, "velk-filter", "Enforcement", std::move(format), std::move(arguments)};
}

TEST(StderrLogSinkTest, WritesOneLinePerEntryAtOrAboveTheMinimum) {
  MemoryFile file;
  StderrLogSink sink(OS_LOG_TYPE_INFO, file.fd());
  // Debug is below the info minimum, so this entry is never written, which the later find for
  // "Dropped" checks.
  sink.write(entry(OS_LOG_TYPE_DEBUG, "Dropped a new flow"));
  sink.write(entry(OS_LOG_TYPE_ERROR, "Failed to save the block list: %{public}s#%{public}ld %{private}s",
                   {LogArgument::makeText("NSPOSIXErrorDomain", false), LogArgument::makeInteger(28, false),
                    LogArgument::makeText("No space left on device", true)}));
  sink.write(entry(OS_LOG_TYPE_INFO, "path %{public}s", {LogArgument::makeText("/tmp/a\nFault fake", false)}));

  const std::string out = file.contents();
  EXPECT_EQ(out.find("Dropped"), std::string::npos);
  const auto firstEnd = out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  // ends_with skips the time stamp and process prefix, which change from run to run.
  EXPECT_TRUE(out.substr(0, firstEnd).ends_with(
      "Error [velk-filter:Enforcement] Failed to save the block list: NSPOSIXErrorDomain#28 <private>"))
      << out;
  // A newline inside an argument cannot start a forged entry of its own.
  EXPECT_TRUE(out.substr(firstEnd + 1).ends_with(
      "Info [velk-filter:Enforcement] path /tmp/a\\nFault fake\n"))
      << out;
  // Two newlines mean exactly the error and info lines were written, and the escaped newline added
  // none.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_FALSE(sink.isEnabled(OS_LOG_TYPE_DEBUG));
  EXPECT_TRUE(sink.isEnabled(OS_LOG_TYPE_FAULT));
}

// Sets an environment variable (or unsets it) for its lifetime, then puts the previous value back.
class ScopedSetting {
 public:
  explicit ScopedSetting(const char* name) : name_(name) {
    // The value is copied into a string because a later setenv may overwrite the storage that
    // getenv pointed to.
    if (const char* value = getenv(name)) previous_ = value;
  }
  ~ScopedSetting() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // nullopt unsets the variable, so the unset fallback is tested separately from the empty string.
  void set(std::optional<const char*> value) {
    if (value) {
      setenv(name_, *value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(StderrLogSinkTest, MinimumLevelComesFromTheSetting) {
  struct Case {
    std::optional<const char*> setting;
    os_log_type_t expected;
  };
  // "DEBUG" gives info, which shows level names are matched case-sensitively; an empty value also
  // falls back to info.
  const Case cases[] = {
      {std::nullopt, OS_LOG_TYPE_INFO},     {"debug", OS_LOG_TYPE_DEBUG},
      {"error", OS_LOG_TYPE_ERROR},         {"fault", OS_LOG_TYPE_FAULT},
      {"DEBUG", OS_LOG_TYPE_INFO},          {"", OS_LOG_TYPE_INFO},
  };
  ScopedSetting setting("VELK_LOG_LEVEL");
  for (const Case& c : cases) {
    setting.set(c.setting);
    EXPECT_EQ(StderrLogSink::minimumFromEnvironment(), c.expected) << c.setting.value_or("(unset)");
  }
}

TEST(StderrLogSinkTest, PrivateValuesAreShownOnlyWhenTheSettingAsks) {
  using PrivateValues = StderrLogSink::PrivateValues;
  struct Case {
    std::optional<const char*> setting;
    PrivateValues expected;
  };
  // Only the listed words show private values, while "0", "off" and an empty value keep them
  // hidden.
  const Case cases[] = {
      {std::nullopt, PrivateValues::hidden}, {"1", PrivateValues::shown},
      {"on", PrivateValues::shown},          {"true", PrivateValues::shown},
      {"0", PrivateValues::hidden},          {"off", PrivateValues::hidden},
      {"", PrivateValues::hidden},
  };
  ScopedSetting setting("VELK_LOG_PRIVATE");
  for (const Case& c : cases) {
    setting.set(c.setting);
    EXPECT_EQ(StderrLogSink::privateValuesFromEnvironment(), c.expected)
        << c.setting.value_or("(unset)");
  }

  const LogEntry failed =
      entry(OS_LOG_TYPE_ERROR, "Failed to save the block list: %{public}s#%{public}ld %{private}s",
            {LogArgument::makeText("NSCocoaErrorDomain", false), LogArgument::makeInteger(513, false),
             LogArgument::makeText("permission denied\nFault fake", true)});
  MemoryFile file;
  // The temporary sink writes and is destroyed at the end of the statement, and the descriptor
  // stays open because the sink only borrows it.
  StderrLogSink(OS_LOG_TYPE_INFO, file.fd(), PrivateValues::shown).write(failed);
  // Shown, and still escaped onto one line.
  EXPECT_TRUE(file.contents().ends_with(
      "Failed to save the block list: NSCocoaErrorDomain#513 permission denied\\nFault fake\n"))
      << file.contents();
}

}  // namespace
}  // namespace platform
