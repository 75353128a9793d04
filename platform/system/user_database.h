#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// One entry of the user database. `pw_dir` and `pw_shell` are nothing where the entry holds a
// null field; their bytes are as stored (not necessarily UTF-8).
struct Passwd {
  std::string pw_name;
  uid_t pw_uid = 0;
  gid_t pw_gid = 0;
  std::optional<std::string> pw_dir;
  std::optional<std::string> pw_shell;
};

// getuid and getpwuid, one virtual method each, the real calls by default.
class UserDatabase {
 public:
  virtual ~UserDatabase() = default;

  // The backend that makes the real calls.
  static const UserDatabase& system();

  virtual uid_t getuid() const;
  // The entry of `uid`; nothing when there is none or the database cannot be read.
  // Thread-safe, unlike getpwuid(3).
  virtual std::optional<Passwd> getpwuid(uid_t uid) const;
};

}  // namespace platform
