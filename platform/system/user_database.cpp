/*
 * Puts getuid and a thread-safe getpwuid_r lookup behind virtual methods. system() returns one
 * shared instance, built on first use.
 */
#include "platform/system/user_database.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

const UserDatabase& UserDatabase::system() {
  static const UserDatabase database;
  return database;
}

uid_t UserDatabase::getuid() const { return ::getuid(); }

std::optional<Passwd> UserDatabase::getpwuid(uid_t uid) const {
  std::vector<char> buffer(1024);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry's strings do not fit. The buffer doubles from 1024 bytes, and once it
    // reaches 1 MiB a further ERANGE counts as failure.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An rc of 0 with `found` still null means no entry exists for `uid`.
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  const auto text = [](const char* field) -> std::optional<std::string> {
    if (field == nullptr) return std::nullopt;
    return std::string(field);
  };
  // The strings are copied out because they point into `buffer`. A null name becomes an empty
  // string.
  return Passwd{text(entry.pw_name).value_or(""), entry.pw_uid, entry.pw_gid, text(entry.pw_dir),
                text(entry.pw_shell)};
}

}  // namespace platform
