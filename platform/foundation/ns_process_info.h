#pragma once

// NSProcessInfo's view of the operating system release. On Linux the release that the layer
// reports is a setting: VELK_OS_VERSION ("MAJOR", "MAJOR.MINOR" or "MAJOR.MINOR.PATCH"), read
// once on first use; unset or unreadable, it is kDefaultOperatingSystemVersion.

#include <optional>
#include <string_view>

namespace platform {

struct NSOperatingSystemVersion {
  long majorVersion = 0;
  long minorVersion = 0;
  long patchVersion = 0;

  bool operator==(const NSOperatingSystemVersion&) const = default;
  auto operator<=>(const NSOperatingSystemVersion&) const = default;
};

inline constexpr NSOperatingSystemVersion kDefaultOperatingSystemVersion{15, 0, 0};

// Reads "MAJOR[.MINOR[.PATCH]]", each a run of decimal digits of at most nine; nothing otherwise.
std::optional<NSOperatingSystemVersion> parseOperatingSystemVersion(std::string_view text);

class NSProcessInfo {
 public:
  static const NSProcessInfo& processInfo();

  NSOperatingSystemVersion operatingSystemVersion() const;
  bool isOperatingSystemAtLeastVersion(const NSOperatingSystemVersion& version) const {
    return operatingSystemVersion() >= version;
  }
};

// Makes the reported release `version` while it lives, in place of the setting. For tests.
class ScopedOperatingSystemVersion {
 public:
  explicit ScopedOperatingSystemVersion(NSOperatingSystemVersion version);
  ~ScopedOperatingSystemVersion();
  ScopedOperatingSystemVersion(const ScopedOperatingSystemVersion&) = delete;
  ScopedOperatingSystemVersion& operator=(const ScopedOperatingSystemVersion&) = delete;

 private:
  std::optional<NSOperatingSystemVersion> previous_;
};

}  // namespace platform
