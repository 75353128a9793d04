/*
 * Implements PosixFileSystem as thin wrappers over POSIX calls that report failure as an errno
 * value, either inside a SysResult or as an int return where 0 means success. Calls that can be
 * interrupted retry on EINTR. Descriptors are held in UniqueFd so early returns close them, and
 * ownership moves to the DIR stream or to the caller where needed. lockFile opens or creates a
 * lock file owned by the caller, with no group or other permission bits, and blocks until it holds
 * an exclusive flock.
 */
#include "platform/foundation/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

SysResult<struct ::stat> statResult(int rc, const struct ::stat& st) {
  if (rc != 0) return SysResult<struct ::stat>::failure(errno);
  return SysResult<struct ::stat>::success(st);
}

}  // namespace

SysResult<std::vector<std::uint8_t>> PosixFileSystem::readFile(
    const std::string& path, std::optional<std::uint64_t> maxBytes) {
  using Result = SysResult<std::vector<std::uint8_t>>;
  // O_NONBLOCK: opening or reading a FIFO must not park the caller's queue forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Result::failure(errno);

  std::vector<std::uint8_t> bytes;
  struct ::stat st {};
  // The reserve is only a hint and applies only to a non-empty regular file; the loop still reads
  // until end of file, so a file that grows is read in full.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto expected = static_cast<std::uint64_t>(st.st_size);
    bytes.reserve(maxBytes ? std::min(expected, *maxBytes) : expected);
  }
  constexpr std::size_t kChunk = 64 * 1024;
  while (!maxBytes || bytes.size() < *maxBytes) {
    std::size_t want = kChunk;
    // With maxBytes 100000, the first read asks for 65536 bytes and the second for 34464; the loop
    // then stops at the limit without waiting for end of file.
    if (maxBytes) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *maxBytes - bytes.size()));
    const std::size_t old = bytes.size();
    bytes.resize(old + want);
    // On a FIFO with no data yet, O_NONBLOCK makes read fail with EAGAIN, and that is returned as
    // a failure.
    const ssize_t n = ::read(fd.get(), bytes.data() + old, want);
    if (n < 0) {
      if (errno == EINTR) {
        bytes.resize(old);
        continue;
      }
      return Result::failure(errno);
    }
    // Shrinking back to what was read means the result never ends in unread zero bytes.
    bytes.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return Result::success(std::move(bytes));
}

SysResult<std::vector<std::string>> PosixFileSystem::listDirectory(const std::string& path) {
  using Result = SysResult<std::vector<std::string>>;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Result::failure(errno);
  // If fdopendir fails, the UniqueFd still owns the descriptor and closes it.
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (dir == nullptr) return Result::failure(errno);
  fd.release();  // owned by `dir` now

  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Result::failure(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return Result::success(std::move(names));
}

SysResult<struct ::stat> PosixFileSystem::lstat(const std::string& path) {
  struct ::stat st {};
  const int rc = ::lstat(path.c_str(), &st);
  return statResult(rc, st);
}

SysResult<struct ::stat> PosixFileSystem::stat(const std::string& path) {
  struct ::stat st {};
  const int rc = ::stat(path.c_str(), &st);
  return statResult(rc, st);
}

int PosixFileSystem::makeDirectory(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

SysResult<UniqueFd> PosixFileSystem::createFile(const std::string& path, bool truncateExisting) {
  // Without truncation, O_EXCL makes an existing file fail with EEXIST instead of being
  // overwritten.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (truncateExisting ? O_TRUNC : O_EXCL);
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd.valid()) return SysResult<UniqueFd>::failure(errno);
  return SysResult<UniqueFd>::success(std::move(fd));
}

int PosixFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write only moves the span forward, and the loop writes the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int PosixFileSystem::fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int PosixFileSystem::close(UniqueFd fd) {
  // Linux releases the descriptor even when close reports EINTR, so that is not a failure.
  if (::close(fd.release()) != 0 && errno != EINTR) return errno;
  return 0;
}

int PosixFileSystem::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::unlink(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::syncDirectory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // Syncing the directory makes its entries durable, such as a name just created or renamed into
  // it.
  return fsync(fd.get());
}

SysResult<UniqueFd> PosixFileSystem::lockFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in its place must not park the caller in open.
  UniqueFd fd(::open(path.c_str(),
                     O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  // O_NOFOLLOW makes a symbolic link at the path fail to open instead of locking its target.
  if (!fd.valid()) return SysResult<UniqueFd>::failure(errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysResult<UniqueFd>::failure(errno);
  if (!S_ISREG(st.st_mode)) return SysResult<UniqueFd>::failure(EINVAL);
  // Anyone who can open the file can hold its lock for as long as they like.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return SysResult<UniqueFd>::failure(EPERM);
  }
  // The lock is held for as long as the returned descriptor stays open.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return SysResult<UniqueFd>::failure(errno);
  }
  return SysResult<UniqueFd>::success(std::move(fd));
}

}  // namespace platform
