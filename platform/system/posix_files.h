#pragma once

#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/sys_result.h"

// macOS reports a missing extended attribute as ENOATTR; Linux calls the same condition ENODATA.
#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

namespace platform {

// getxattr option: do not follow a final symbolic link.
inline constexpr int XATTR_NOFOLLOW = 0x0001;

// What stat(2) says of a file, with macOS's field names; times keep their nanoseconds.
struct FileStat {
  std::uint64_t st_dev = 0;
  std::uint64_t st_ino = 0;
  std::int64_t st_size = 0;
  std::uint16_t st_mode = 0;
  std::uint32_t st_uid = 0;
  std::uint32_t st_gid = 0;
  timespec st_mtimespec{};
  timespec st_ctimespec{};
};

// The Linux name of a macOS extended attribute: macOS names live in the `user.` namespace here,
// so "com.apple.quarantine" is "user.com.apple.quarantine".
std::string linuxXattrName(std::string_view macName);

// stat and the extended-attribute calls, one virtual method each, the real calls by default;
// a test double overrides what it needs to place. Failures carry their errno (ENOATTR for a
// missing attribute, so "absent" is told apart from "cannot be queried").
class PosixFiles {
 public:
  virtual ~PosixFiles() = default;

  // The backend that makes the real calls.
  static const PosixFiles& system();

  // stat(2), following symbolic links.
  virtual SysResult<FileStat> stat(const std::string& path) const;
  // getxattr as on macOS: with no buffer (nullptr, size 0) the size of the value, otherwise the
  // number of bytes copied into `value`. `position` must be 0; `options` may hold
  // XATTR_NOFOLLOW.
  virtual SysResult<std::size_t> getxattr(const std::string& path, const std::string& name,
                                          void* value, std::size_t size, std::uint32_t position,
                                          int options) const;
  // setxattr as on macOS, same name mapping and options. Returns 0 or the errno.
  virtual int setxattr(const std::string& path, const std::string& name, const void* value,
                       std::size_t size, std::uint32_t position, int options) const;
};

}  // namespace platform
