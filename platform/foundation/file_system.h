#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/sys_result.h"
#include "platform/foundation/unique_fd.h"

namespace platform {

// The file-system calls that NSFileManager needs, one virtual method per call, so that a test
// can make any one of them fail (see testing/fault_injection_file_system.h). Every failure is
// reported as the errno it came with. Every descriptor is opened close-on-exec.
// PosixFileSystem is the real backend; FileSystemWrapper forwards every call to another one.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Reads the file at `path` (symbolic links followed) from its start, at most `maxBytes`
  // bytes when given. Never blocks on a FIFO or a device without data.
  virtual SysResult<std::vector<std::uint8_t>> readFile(const std::string& path,
                                                        std::optional<std::uint64_t> maxBytes) = 0;
  // The names of the entries directly in a folder, "." and ".." excluded, in no set order.
  virtual SysResult<std::vector<std::string>> listDirectory(const std::string& path) = 0;
  // The status of `path` itself, not following a final symbolic link.
  virtual SysResult<struct ::stat> lstat(const std::string& path) = 0;
  // stat of `path`, following symbolic links.
  virtual SysResult<struct ::stat> stat(const std::string& path) = 0;
  // mkdir(2): one folder, whose parent must exist. Returns 0 or the errno.
  virtual int makeDirectory(const std::string& path, mode_t mode) = 0;
  // Creates and opens, write-only, a new file that did not exist (O_EXCL), mode 0666 & ~umask;
  // with `truncateExisting`, opens an existing one and truncates it instead.
  virtual SysResult<UniqueFd> createFile(const std::string& path, bool truncateExisting) = 0;
  // Writes all of `bytes` to `fd`. Returns 0 or the errno.
  virtual int write(int fd, std::span<const std::uint8_t> bytes) = 0;
  // fsync(2) of an open file. Returns 0 or the errno.
  virtual int fsync(int fd) = 0;
  // close(2), reporting its error (a deferred write error shows here). Returns 0 or the errno.
  virtual int close(UniqueFd fd) = 0;
  // rename(2). Returns 0 or the errno.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // unlink(2). Returns 0 or the errno.
  virtual int unlink(const std::string& path) = 0;
  // Makes the entries of folder `path` durable (fsync of the folder). Returns 0 or the errno.
  virtual int syncDirectory(const std::string& path) = 0;
  // Opens the lock file at `path`, creating it with mode 0600 when missing, then waits for and
  // takes its exclusive advisory lock (flock); closing the descriptor releases it. Only a lock
  // that no other user can take is waited for: a final symbolic link is not followed (ELOOP),
  // and a file that is not a regular one (EINVAL) or that another user owns or may open (EPERM)
  // is refused without waiting.
  virtual SysResult<UniqueFd> lockFile(const std::string& path) = 0;
};

class PosixFileSystem final : public FileSystem {
 public:
  SysResult<std::vector<std::uint8_t>> readFile(const std::string& path,
                                                std::optional<std::uint64_t> maxBytes) override;
  SysResult<std::vector<std::string>> listDirectory(const std::string& path) override;
  SysResult<struct ::stat> lstat(const std::string& path) override;
  SysResult<struct ::stat> stat(const std::string& path) override;
  int makeDirectory(const std::string& path, mode_t mode) override;
  SysResult<UniqueFd> createFile(const std::string& path, bool truncateExisting) override;
  int write(int fd, std::span<const std::uint8_t> bytes) override;
  int fsync(int fd) override;
  int close(UniqueFd fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int syncDirectory(const std::string& path) override;
  SysResult<UniqueFd> lockFile(const std::string& path) override;
};

// Forwards every call to `target`; a fake derives from it and overrides only what it changes.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(std::shared_ptr<FileSystem> target) : target_(std::move(target)) {}

  SysResult<std::vector<std::uint8_t>> readFile(const std::string& path,
                                                std::optional<std::uint64_t> maxBytes) override {
    return target_->readFile(path, maxBytes);
  }
  SysResult<std::vector<std::string>> listDirectory(const std::string& path) override {
    return target_->listDirectory(path);
  }
  SysResult<struct ::stat> lstat(const std::string& path) override { return target_->lstat(path); }
  SysResult<struct ::stat> stat(const std::string& path) override { return target_->stat(path); }
  int makeDirectory(const std::string& path, mode_t mode) override {
    return target_->makeDirectory(path, mode);
  }
  SysResult<UniqueFd> createFile(const std::string& path, bool truncateExisting) override {
    return target_->createFile(path, truncateExisting);
  }
  int write(int fd, std::span<const std::uint8_t> bytes) override {
    return target_->write(fd, bytes);
  }
  int fsync(int fd) override { return target_->fsync(fd); }
  int close(UniqueFd fd) override { return target_->close(std::move(fd)); }
  int rename(const std::string& from, const std::string& to) override {
    return target_->rename(from, to);
  }
  int unlink(const std::string& path) override { return target_->unlink(path); }
  int syncDirectory(const std::string& path) override { return target_->syncDirectory(path); }
  SysResult<UniqueFd> lockFile(const std::string& path) override {
    return target_->lockFile(path);
  }

 private:
  std::shared_ptr<FileSystem> target_;
};

}  // namespace platform
