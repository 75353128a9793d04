#include "platform/system/libproc.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/foundation/unique_fd.h"

namespace platform {
namespace {

// The whole content of a small file under /proc/PID, read through the folder's descriptor: once
// that is open, reads fail rather than answer for a process that reused the ID.
std::optional<std::string> readProcFile(int dirFd, const char* name) {
  const UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

UniqueFd openProcDirectory(pid_t pid) {
  if (pid <= 0) return UniqueFd();
  const std::string path = "/proc/" + std::to_string(pid);
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Field 22 of /proc/PID/stat, the start time. The name in field 2 may hold spaces and
// parentheses, so fields are counted after its last ")".
std::optional<std::uint64_t> startTimeFromStat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  constexpr int kFieldsAfterName = 22 - 3;  // field 3 is the first after the name
  for (int field = 0;; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    if (field == kFieldsAfterName) return parseNumber<std::uint64_t>(token);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

// The real and effective IDs of a "Uid:" or "Gid:" line of /proc/PID/status.
std::optional<std::pair<std::uint32_t, std::uint32_t>> realAndEffective(std::string_view status,
                                                                         std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = status.substr(at + key.size());
  line = line.substr(0, line.find('\n'));
  std::uint32_t ids[2] = {};
  for (std::uint32_t& id : ids) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const auto value = parseNumber<std::uint32_t>(line.substr(0, line.find_first_of(" \t")));
    if (!value) return std::nullopt;
    id = *value;
    line.remove_prefix(std::min(line.size(), line.find_first_of(" \t")));
  }
  return std::make_pair(ids[0], ids[1]);
}

// Copies `text` and a zero byte into a zero-filled buffer; libproc's return convention.
int fillBuffer(std::string_view text, void* buffer, std::uint32_t buffersize) {
  if (buffer == nullptr || buffersize == 0) return 0;
  std::memset(buffer, 0, buffersize);
  if (text.empty()) return 0;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

// The token of process `pid`, read through its open /proc folder.
std::optional<audit_token_t> tokenFromProcDirectory(int dirFd, pid_t pid) {
  const auto stat = readProcFile(dirFd, "stat");
  const auto status = readProcFile(dirFd, "status");
  if (!stat || !status) return std::nullopt;
  const auto startTime = startTimeFromStat(*stat);
  const auto uids = realAndEffective(*status, "\nUid:");
  const auto gids = realAndEffective(*status, "\nGid:");
  if (!startTime || !uids || !gids) return std::nullopt;
  // Without kernel auditing these read as "unset", which BSM spells as all ones.
  constexpr std::uint32_t kUnset = 0xFFFFFFFF;
  const auto auditValue = [&](const char* name) {
    const auto text = readProcFile(dirFd, name);
    const auto value = text ? parseNumber<std::uint32_t>(*text) : std::nullopt;
    return value.value_or(kUnset);
  };

  audit_token_t token;
  token.val[0] = auditValue("loginuid");
  token.val[1] = uids->second;
  token.val[2] = gids->second;
  token.val[3] = uids->first;
  token.val[4] = gids->first;
  token.val[5] = static_cast<std::uint32_t>(pid);
  token.val[6] = auditValue("sessionid");
  token.val[7] = static_cast<std::uint32_t>(*startTime);
  return token;
}

// The process ID behind a pidfd, from the "Pid:" line of its fdinfo (-1 once reaped).
std::optional<pid_t> pidOfPidfd(int pidfd) {
  const UniqueFd fdinfo(::open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdinfo.valid() || pidfd < 0) return std::nullopt;
  const auto info = readProcFile(fdinfo.get(), std::to_string(pidfd).c_str());
  if (!info) return std::nullopt;
  const auto at = info->find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*info).substr(at + 5);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  const auto pid = parseNumber<pid_t>(rest.substr(0, rest.find('\n')));
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

const LibProc& LibProc::system() {
  static const LibProc libproc;
  return libproc;
}

int LibProc::proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) const {
  if (buffer != nullptr) std::memset(buffer, 0, buffersize);
  const UniqueFd dir = openProcDirectory(pid);
  if (!dir.valid()) return 0;
  char path[4097];
  const ssize_t n = ::readlinkat(dir.get(), "exe", path, sizeof path);
  // A path that does not fit (with its zero byte) is a failure, never a truncated path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path ||
      static_cast<std::uint64_t>(n) >= buffersize) {
    return 0;
  }
  return fillBuffer(std::string_view(path, static_cast<std::size_t>(n)), buffer, buffersize);
}

int LibProc::proc_name(int pid, void* buffer, std::uint32_t buffersize) const {
  if (buffer != nullptr) std::memset(buffer, 0, buffersize);
  const UniqueFd dir = openProcDirectory(pid);
  if (!dir.valid() || buffersize == 0) return 0;
  const auto comm = readProcFile(dir.get(), "comm");
  if (!comm) return 0;
  std::string_view name(*comm);
  if (name.ends_with('\n')) name.remove_suffix(1);
  return fillBuffer(name.substr(0, buffersize - 1), buffer, buffersize);
}

std::optional<audit_token_t> LibProc::auditTokenForPid(pid_t pid) const {
  const UniqueFd dir = openProcDirectory(pid);
  if (!dir.valid()) return std::nullopt;
  return tokenFromProcDirectory(dir.get(), pid);
}

std::optional<audit_token_t> LibProc::auditTokenForPidfd(int pidfd) const {
  const auto pid = pidOfPidfd(pidfd);
  if (!pid) return std::nullopt;
  const UniqueFd dir = openProcDirectory(*pid);
  // While the pidfd's process is not reaped its ID cannot be reused, so a successful signal-0
  // after opening the folder proves the folder is that process's.
  if (!dir.valid() || ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) {
    return std::nullopt;
  }
  return tokenFromProcDirectory(dir.get(), *pid);
}

bool LibProc::isTokenCurrent(const audit_token_t& token) const {
  const auto live = auditTokenForPid(audit_token_to_pid(token));
  return live && audit_token_to_pidversion(*live) == audit_token_to_pidversion(token);
}

int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) {
  return LibProc::system().proc_pidpath(pid, buffer, buffersize);
}

int proc_name(int pid, void* buffer, std::uint32_t buffersize) {
  return LibProc::system().proc_name(pid, buffer, buffersize);
}

}  // namespace platform
