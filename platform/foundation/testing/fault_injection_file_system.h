#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "platform/foundation/file_system.h"

namespace platform::testing {

// A file system that works on a real one until told to fail a call: every later call of that
// operation fails with the given errno, without reaching the real file system, until `heal`.
// A failing write first writes half of its bytes, as a disk that fills up part-way would.
// Safe to use from several threads.
class FaultInjectionFileSystem : public FileSystemWrapper {
 public:
  enum class Operation {
    kReadFile,
    kListDirectory,
    kLstat,
    kStat,
    kMakeDirectory,
    kCreateFile,
    kWrite,
    kFsync,
    kClose,
    kRename,
    kUnlink,
    kSyncDirectory,
    kLockFile,
  };

  explicit FaultInjectionFileSystem(
      std::shared_ptr<FileSystem> target = std::make_shared<PosixFileSystem>());

  void fail(Operation operation, int err);
  void heal(Operation operation);
  // How many times the operation was called, failed calls included.
  int calls(Operation operation) const;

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

 private:
  static constexpr std::size_t kOperations = 13;
  // Counts the call; the errno it must fail with, or 0.
  int enter(Operation operation);

  mutable std::mutex mutex_;
  std::array<int, kOperations> failures_{};  // guarded by mutex_
  std::array<int, kOperations> calls_{};     // guarded by mutex_
};

}  // namespace platform::testing
