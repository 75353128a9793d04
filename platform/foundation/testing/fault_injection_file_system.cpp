/*
 * Wraps another file system and, for each operation, either passes a call through or fails it with
 * an errno set by the test. Every overridden call first goes through enter, which counts the call
 * and reads that operation's errno under the mutex. A nonzero errno is returned at once as the
 * failure, and the wrapped file system is never reached. Otherwise the call is forwarded to
 * FileSystemWrapper. fail and heal may run on any thread, and they take effect from the next call
 * of that operation.
 */
#include "platform/foundation/testing/fault_injection_file_system.h"

namespace platform::testing {

FaultInjectionFileSystem::FaultInjectionFileSystem(std::shared_ptr<FileSystem> target)
    : FileSystemWrapper(std::move(target)) {}

void FaultInjectionFileSystem::fail(Operation operation, int err) {
  const std::lock_guard lock(mutex_);
  // The enumerator's value is the array index, so each of the 13 operations has one slot;
  // kOperations has to match the number of enumerators.
  failures_[static_cast<std::size_t>(operation)] = err;
}

// enter reads an errno of 0 as no failure, so healing is the same as failing with 0.
void FaultInjectionFileSystem::heal(Operation operation) { fail(operation, 0); }

int FaultInjectionFileSystem::calls(Operation operation) const {
  const std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(operation)];
}

// The count and the errno are taken under one lock, so a counted call is decided against the
// failures_ entry as it stood at that moment.
int FaultInjectionFileSystem::enter(Operation operation) {
  const std::lock_guard lock(mutex_);
  ++calls_[static_cast<std::size_t>(operation)];
  return failures_[static_cast<std::size_t>(operation)];
}

SysResult<std::vector<std::uint8_t>> FaultInjectionFileSystem::readFile(
    const std::string& path, std::optional<std::uint64_t> maxBytes) {
  // The errno set by fail is returned as is, with no value, so the caller sees it as it would see
  // a real system error.
  if (const int err = enter(Operation::kReadFile)) {
    return SysResult<std::vector<std::uint8_t>>::failure(err);
  }
  return FileSystemWrapper::readFile(path, maxBytes);
}

SysResult<std::vector<std::string>> FaultInjectionFileSystem::listDirectory(
    const std::string& path) {
  if (const int err = enter(Operation::kListDirectory)) {
    return SysResult<std::vector<std::string>>::failure(err);
  }
  return FileSystemWrapper::listDirectory(path);
}

SysResult<struct ::stat> FaultInjectionFileSystem::lstat(const std::string& path) {
  if (const int err = enter(Operation::kLstat)) return SysResult<struct ::stat>::failure(err);
  return FileSystemWrapper::lstat(path);
}

SysResult<struct ::stat> FaultInjectionFileSystem::stat(const std::string& path) {
  if (const int err = enter(Operation::kStat)) return SysResult<struct ::stat>::failure(err);
  return FileSystemWrapper::stat(path);
}

int FaultInjectionFileSystem::makeDirectory(const std::string& path, mode_t mode) {
  if (const int err = enter(Operation::kMakeDirectory)) return err;
  return FileSystemWrapper::makeDirectory(path, mode);
}

SysResult<UniqueFd> FaultInjectionFileSystem::createFile(const std::string& path,
                                                         bool truncateExisting) {
  if (const int err = enter(Operation::kCreateFile)) return SysResult<UniqueFd>::failure(err);
  return FileSystemWrapper::createFile(path, truncateExisting);
}

int FaultInjectionFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  if (const int err = enter(Operation::kWrite)) {
    // Half the bytes, rounded down, reach the real file: a 7-byte write puts 3 bytes, a 1-byte
    // write puts none. The result of that partial write is dropped and the injected errno is
    // returned.
    FileSystemWrapper::write(fd, bytes.first(bytes.size() / 2));
    return err;
  }
  return FileSystemWrapper::write(fd, bytes);
}

int FaultInjectionFileSystem::fsync(int fd) {
  if (const int err = enter(Operation::kFsync)) return err;
  return FileSystemWrapper::fsync(fd);
}

int FaultInjectionFileSystem::close(UniqueFd fd) {
  if (const int err = enter(Operation::kClose)) return err;  // `fd` still closes on return
  return FileSystemWrapper::close(std::move(fd));
}

int FaultInjectionFileSystem::rename(const std::string& from, const std::string& to) {
  if (const int err = enter(Operation::kRename)) return err;
  return FileSystemWrapper::rename(from, to);
}

int FaultInjectionFileSystem::unlink(const std::string& path) {
  if (const int err = enter(Operation::kUnlink)) return err;
  return FileSystemWrapper::unlink(path);
}

int FaultInjectionFileSystem::syncDirectory(const std::string& path) {
  if (const int err = enter(Operation::kSyncDirectory)) return err;
  return FileSystemWrapper::syncDirectory(path);
}

SysResult<UniqueFd> FaultInjectionFileSystem::lockFile(const std::string& path) {
  if (const int err = enter(Operation::kLockFile)) return SysResult<UniqueFd>::failure(err);
  return FileSystemWrapper::lockFile(path);
}

}  // namespace platform::testing
