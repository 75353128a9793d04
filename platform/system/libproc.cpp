#include "platform/system/libproc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/foundation/unicode_text.h"
#include "platform/foundation/unique_fd.h"

namespace platform {
namespace {

// The whole content of a small file under /proc/PID, read through the folder's descriptor: once
// that is open, reads fail rather than answer for a process that reused the ID.
// A file of one line (`oneLine`) is whole once its newline has come, which saves the read that
// would only find the end.
std::optional<std::string> readProcFile(int dirFd, const char* name, bool oneLine = false) {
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
    if (oneLine && content.ends_with('\n')) return content;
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

// pidfs gives every process an inode of its own, numbered from a counter that never goes back;
// before it, all pidfds shared one anonymous inode.
constexpr decltype(statfs::f_type) kPidfsMagic = 0x50494446;

// Whether pidfds live on pidfs. That is the kernel's choice, so the first answer is kept; a
// failed question (a bad descriptor) is asked again next time.
bool pidfdsOnPidfs(int pidfd) {
  enum Known : int { unknown, yes, no };
  static std::atomic<int> known = unknown;
  if (const int answer = known.load(std::memory_order_relaxed); answer != unknown) {
    return answer == yes;
  }
  struct statfs fileSystem {};
  if (::fstatfs(pidfd, &fileSystem) != 0) return false;
  const bool onPidfs = fileSystem.f_type == kPidfsMagic;
  known.store(onPidfs ? yes : no, std::memory_order_relaxed);
  return onPidfs;
}

}  // namespace

std::optional<std::uint64_t> pidfsInode(int pidfd) {
  struct stat file {};
  if (!pidfdsOnPidfs(pidfd) || ::fstat(pidfd, &file) != 0) return std::nullopt;
  return file.st_ino;
}

bool pidfdExited(int pidfd) {
  pollfd exited{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&exited, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

namespace {

// The generation of the process behind `pidfd`: its pidfs inode number where pidfds live on
// pidfs, else the start time from its /proc folder.
std::optional<std::uint32_t> generationOf(int pidfd, std::string_view stat) {
  if (const auto inode = pidfsInode(pidfd)) return static_cast<std::uint32_t>(*inode);
  const auto startTime = startTimeFromStat(stat);
  if (!startTime) return std::nullopt;
  return static_cast<std::uint32_t>(*startTime);
}

// The token of the process behind `pidfd`, read through its open /proc folder.
std::optional<audit_token_t> tokenFromProcDirectory(int dirFd, pid_t pid, int pidfd) {
  const auto stat = readProcFile(dirFd, "stat");
  const auto status = readProcFile(dirFd, "status");
  if (!stat || !status) return std::nullopt;
  const auto generation = generationOf(pidfd, *stat);
  const auto uids = realAndEffective(*status, "\nUid:");
  const auto gids = realAndEffective(*status, "\nGid:");
  if (!generation || !uids || !gids) return std::nullopt;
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
  token.val[7] = *generation;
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

UniqueFd pidfdOpen(pid_t pid) {
  if (pid <= 0) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// This process's /proc/self/fd, opened once: a descriptor's link read through it costs no walk of
// "/proc/self/fd" on every new flow. The folder names the process that opened it, so a forked
// child opens its own; the parent's copy is left alone (it closes on exec), since the child may
// have closed that number and reused it since.
int ownDescriptorFolder() {
  static std::atomic<std::uint64_t> opened = 0;  // pid << 32 | descriptor; 0 before the first
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::uint64_t known = opened.load(std::memory_order_acquire);
  if (known != 0 && known >> 32 == self) return static_cast<int>(known & 0xFFFFFFFF);
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const std::uint64_t mine = std::uint64_t{self} << 32 | static_cast<std::uint32_t>(folder);
  while (!opened.compare_exchange_weak(known, mine, std::memory_order_acq_rel)) {
    if (known != 0 && known >> 32 == self) {  // another thread of this process was first
      ::close(folder);
      return static_cast<int>(known & 0xFFFFFFFF);
    }
  }
  return folder;
}

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The path `link` (the text of /proc/PID/exe) stands for, given the running file open as
// `running`. The kernel appends " (deleted)" when the name the process was started from has been
// unlinked; a file may also really be named so. The text is the file's own name exactly when it
// still names that very file, which an unlinked name never does.
std::optional<std::string> startedFrom(std::string link, int running) {
  if (!link.ends_with(kDeletedSuffix)) return link;
  struct stat file {};
  if (::fstat(running, &file) != 0) return std::nullopt;
  struct stat named {};
  if (file.st_nlink > 0 && ::lstat(link.c_str(), &named) == 0 && named.st_dev == file.st_dev &&
      named.st_ino == file.st_ino) {
    return link;
  }
  link.resize(link.size() - kDeletedSuffix.size());
  return link;
}

}  // namespace

std::optional<ProcessExecutable> openProcessExecutable(pid_t pid, int flags) {
  if (pid <= 0) return std::nullopt;
  // One open by path, not the folder first: this runs for every new flow the filter resolves.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  int fd = -1;
  do {
    fd = ::open(exe.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  UniqueFd file(fd);
  if (!file.valid()) return std::nullopt;
  // The link of the open file, not a second read of /proc/PID/exe: an exec in between cannot
  // pair one program's file with another's path.
  char link[4097];
  const int folder = ownDescriptorFolder();
  const std::string name = folder >= 0 ? std::to_string(file.get())
                                       : "/proc/self/fd/" + std::to_string(file.get());
  const ssize_t n = ::readlinkat(folder >= 0 ? folder : AT_FDCWD, name.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
  const auto path = startedFrom(std::string(link, static_cast<std::size_t>(n)), file.get());
  if (!path) return std::nullopt;
  return ProcessExecutable{std::move(file), decodeUTF8Replacing(*path)};
}

std::optional<UniqueFd> openProcessFolder(const audit_token_t& token) {
  const std::optional<UniqueFd> pidfd = LibProc::system().pidfdForAuditToken(token);
  if (!pidfd) return std::nullopt;
  UniqueFd folder = openProcDirectory(audit_token_to_pid(token));
  // The pidfd's process still exists after the folder was opened, so the folder is its own.
  if (!folder.valid() || ::syscall(SYS_pidfd_send_signal, pidfd->get(), 0, nullptr, 0) != 0) {
    return std::nullopt;
  }
  return folder;
}

const LibProc& LibProc::system() {
  static const LibProc libproc;
  return libproc;
}

int LibProc::proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) const {
  if (buffer != nullptr) std::memset(buffer, 0, buffersize);
  const auto executable = openProcessExecutable(pid, O_PATH);
  // A path that does not fit (with its zero byte) is a failure, never a truncated path.
  if (!executable || executable->path.size() >= buffersize) return 0;
  return fillBuffer(executable->path, buffer, buffersize);
}

int LibProc::proc_name(int pid, void* buffer, std::uint32_t buffersize) const {
  if (buffer != nullptr) std::memset(buffer, 0, buffersize);
  if (pid <= 0 || buffersize == 0) return 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const auto comm = readProcFile(AT_FDCWD, path.c_str(), /*oneLine=*/true);
  if (!comm) return 0;
  std::string_view raw(*comm);
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  const std::string name = decodeUTF8Replacing(raw);
  std::size_t fits = std::min<std::size_t>(name.size(), buffersize - 1);
  // Back to the first byte of a character, so that the cut text stays well-formed.
  while (fits < name.size() && (static_cast<unsigned char>(name[fits]) & 0xC0) == 0x80) --fits;
  return fillBuffer(std::string_view(name).substr(0, fits), buffer, buffersize);
}

std::optional<audit_token_t> LibProc::auditTokenForPid(pid_t pid) const {
  const UniqueFd pidfd = pidfdOpen(pid);
  if (!pidfd.valid()) return std::nullopt;
  return auditTokenForPidfd(pidfd.get());
}

std::optional<audit_token_t> LibProc::auditTokenForPidfd(int pidfd) const {
  const auto pid = pidOfPidfd(pidfd);
  if (!pid) return std::nullopt;
  const UniqueFd dir = openProcDirectory(*pid);
  // While the pidfd's process is not reaped its ID cannot be reused, so if it still has that ID
  // after the folder was opened, the folder is that process's.
  if (!dir.valid() || pidOfPidfd(pidfd) != pid) return std::nullopt;
  return tokenFromProcDirectory(dir.get(), *pid, pidfd);
}

std::optional<UniqueFd> LibProc::pidfdForAuditToken(const audit_token_t& token) const {
  UniqueFd pidfd = pidfdOpen(audit_token_to_pid(token));
  if (!pidfd.valid()) return std::nullopt;
  // On pidfs the inode alone names the process, so the check costs two calls instead of reading
  // the whole token from /proc: it sits on the path of every new flow.
  if (const auto inode = pidfsInode(pidfd.get())) {
    if (static_cast<std::uint32_t>(*inode) != audit_token_to_pidversion(token)) return std::nullopt;
    return pidfd;
  }
  const auto live = auditTokenForPidfd(pidfd.get());
  if (!live || audit_token_to_pid(*live) != audit_token_to_pid(token) ||
      audit_token_to_pidversion(*live) != audit_token_to_pidversion(token)) {
    return std::nullopt;
  }
  return pidfd;
}

bool LibProc::isTokenCurrent(const audit_token_t& token) const {
  return pidfdForAuditToken(token).has_value();
}

std::optional<std::uint64_t> processStartBootTimeNs(int procFolder) {
  // A time namespace shifts what /proc tells by its boot-time offset; the host's clock is wanted.
  static const std::int64_t offsetNs = [] {
    const auto offsets = readProcFile(AT_FDCWD, "/proc/self/timens_offsets");
    if (!offsets) return std::int64_t{0};
    const auto at = offsets->find("boottime");
    if (at == std::string::npos) return std::int64_t{0};
    long long seconds = 0;
    long long nanoseconds = 0;
    if (std::sscanf(offsets->c_str() + at, "boottime %lld %lld", &seconds, &nanoseconds) != 2) {
      return std::int64_t{0};
    }
    return static_cast<std::int64_t>(seconds * 1000000000LL + nanoseconds);
  }();
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const auto stat = readProcFile(procFolder, "stat", /*oneLine=*/true);
  const auto ticks = stat ? startTimeFromStat(*stat) : std::nullopt;
  if (!ticks || ticksPerSecond <= 0) return std::nullopt;
  const auto shown = static_cast<std::int64_t>(*ticks * (1000000000ULL / static_cast<std::uint64_t>(ticksPerSecond)));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, shown - offsetNs));
}

int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) {
  return LibProc::system().proc_pidpath(pid, buffer, buffersize);
}

int proc_name(int pid, void* buffer, std::uint32_t buffersize) {
  return LibProc::system().proc_name(pid, buffer, buffersize);
}

}  // namespace platform
