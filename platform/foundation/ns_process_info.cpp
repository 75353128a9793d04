/*
 * Reports the operating system release. A test override set under a lock takes precedence.
 * Otherwise the VELK_OS_VERSION setting is used, parsed once and cached for the life of the
 * process. Parsing splits the text on dots into at most three digit runs. Each scoped override
 * saves the value in place when it is constructed and puts it back in its destructor.
 */
#include "platform/foundation/ns_process_info.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex overrideLock;
std::optional<NSOperatingSystemVersion> overrideVersion;  // guarded by overrideLock

std::optional<long> readComponent(std::string_view text) {
  // The nine-digit cap keeps the value below one billion, so it cannot overflow a long even where
  // long is 32 bits.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

NSOperatingSystemVersion settingVersion() {
  // Initialised once, thread-safely, on first use; later changes to the variable have no effect.
  static const NSOperatingSystemVersion version = [] {
    const char* setting = std::getenv("VELK_OS_VERSION");
    if (setting == nullptr) return kDefaultOperatingSystemVersion;
    return parseOperatingSystemVersion(setting).value_or(kDefaultOperatingSystemVersion);
  }();
  return version;
}

}  // namespace

std::optional<NSOperatingSystemVersion> parseOperatingSystemVersion(std::string_view text) {
  long parts[3] = {0, 0, 0};
  for (int index = 0; index < 3; ++index) {
    const std::size_t dot = text.find('.');
    const auto value = readComponent(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[index] = *value;
    // No more dots, so missing components keep their zero; for example, "14.6" gives {14, 6, 0}.
    if (dot == std::string_view::npos)
      return NSOperatingSystemVersion{parts[0], parts[1], parts[2]};
    text.remove_prefix(dot + 1);
  }
  return std::nullopt;  // a fourth component
}

const NSProcessInfo& NSProcessInfo::processInfo() {
  static const NSProcessInfo info;
  return info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const {
  {
    const std::lock_guard guard(overrideLock);
    if (overrideVersion) return *overrideVersion;
  }
  return settingVersion();
}

ScopedOperatingSystemVersion::ScopedOperatingSystemVersion(NSOperatingSystemVersion version) {
  const std::lock_guard guard(overrideLock);
  previous_ = std::exchange(overrideVersion, version);
}

ScopedOperatingSystemVersion::~ScopedOperatingSystemVersion() {
  const std::lock_guard guard(overrideLock);
  overrideVersion = previous_;
}

}  // namespace platform
