/*
 * Implements the shared fuzz helpers. The log sink formats each entry's message and then drops it.
 * The check prints its label to stderr and aborts. The in-memory file is filled with the input and
 * rewound. The cursor consumes its span from the front.
 */
#include "fuzz/support/fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/log/os_log.h"

namespace velk::fuzz {
namespace {

class RenderingSink final : public platform::LogSink {
 public:
  bool isEnabled(platform::os_log_type_t) const override { return true; }
  void write(const platform::LogEntry& entry) override { (void)entry.message(); }
};

}  // namespace

void quietLog() {
  // The static initializer runs the lambda on the first call only, so the sink is installed once
  // however many inputs the target runs.
  static const bool installed = [] {
    platform::setLogSink(std::make_shared<RenderingSink>());
    return true;
  }();
  (void)installed;
}

void check(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

platform::UniqueFd memoryFile(std::span<const std::uint8_t> bytes) {
  platform::UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
  check(fd.valid(), "memfd_create");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    check(n > 0, "write to the in-memory file");
    written += static_cast<std::size_t>(n);
  }
  // Rewinding is needed because the writes leave the offset at the end, and readers expect to
  // start at offset 0.
  check(::lseek(fd.get(), 0, SEEK_SET) == 0, "lseek");
  return fd;
}

std::uint8_t InputCursor::byte() {
  if (bytes_.empty()) return 0;
  const std::uint8_t value = bytes_.front();
  bytes_ = bytes_.subspan(1);
  return value;
}

std::span<const std::uint8_t> InputCursor::take(std::size_t count) {
  // The count is clamped to what is left: take(10) with 4 bytes remaining returns those 4 and
  // leaves the cursor empty.
  const std::size_t n = count < bytes_.size() ? count : bytes_.size();
  const auto part = bytes_.first(n);
  bytes_ = bytes_.subspan(n);
  return part;
}

}  // namespace velk::fuzz
