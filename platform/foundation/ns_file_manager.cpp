#include "platform/foundation/ns_file_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>

namespace platform {
namespace {

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> absoluteSetting(const NSFileManager::Environment& env,
                                           const std::string& name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

std::string_view fileTypeOf(mode_t mode) {
  if (S_ISREG(mode)) return NSFileTypeRegular;
  if (S_ISDIR(mode)) return NSFileTypeDirectory;
  if (S_ISLNK(mode)) return NSFileTypeSymbolicLink;
  if (S_ISCHR(mode)) return NSFileTypeCharacterSpecial;
  if (S_ISBLK(mode)) return NSFileTypeBlockSpecial;
  if (S_ISSOCK(mode)) return NSFileTypeSocket;
  return NSFileTypeUnknown;
}

// The new file of an atomic write is named ".<target name>.tmp-" and 12 hex digits: hidden,
// beside the target, unlikely to collide, and recognisable as the target's own afterwards.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 12;
constexpr std::string_view kHexDigits = "0123456789abcdef";
// The lock file of a target's atomic writes is ".<target name>.lock", beside it.
constexpr std::string_view kLockSuffix = ".lock";

std::string temporaryPathFor(const NSURL& target) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string suffix;
  for (std::uint64_t bits = random(); suffix.size() < kTemporarySuffixLength; bits >>= 4) {
    suffix += kHexDigits[bits & 0xF];
  }
  return target.URLByDeletingLastPathComponent()
      .URLByAppendingPathComponent("." + target.lastPathComponent() + std::string(kTemporaryMark) +
                                   suffix)
      .path();
}

// Whether `name` is the new file of an atomic write of `targetName`, by the scheme above.
bool isTemporaryNameOf(std::string_view name, const std::string& targetName) {
  const std::size_t prefixLength = 1 + targetName.size() + kTemporaryMark.size();
  if (name.size() != prefixLength + kTemporarySuffixLength || name.front() != '.' ||
      name.substr(1, targetName.size()) != targetName ||
      name.substr(1 + targetName.size(), kTemporaryMark.size()) != kTemporaryMark) {
    return false;
  }
  return name.substr(prefixLength).find_first_not_of(kHexDigits) == std::string_view::npos;
}

}  // namespace

NSFileManager::NSFileManager()
    : NSFileManager(std::make_shared<PosixFileSystem>(), processEnvironment) {}

NSFileManager::NSFileManager(std::shared_ptr<FileSystem> fileSystem, Environment environment)
    : fileSystem_(std::move(fileSystem)), environment_(std::move(environment)) {}

NSFileManager& NSFileManager::defaultManager() {
  static NSFileManager manager;
  return manager;
}

std::vector<NSURL> NSFileManager::URLsForDirectory(NSSearchPathDirectory directory,
                                                   NSSearchPathDomainMask domains) const {
  if (directory != NSApplicationSupportDirectory || (domains & NSUserDomainMask) == 0) return {};
  if (auto dataHome = absoluteSetting(environment_, "XDG_DATA_HOME")) {
    return {NSURL::fileURLWithPath(std::move(*dataHome))};
  }
  if (auto home = absoluteSetting(environment_, "HOME")) {
    return {NSURL::fileURLWithPath(*home).URLByAppendingPathComponent(".local/share")};
  }
  return {};
}

bool NSFileManager::createDirectoryAtURL(const NSURL& url, bool withIntermediateDirectories,
                                         NSError* error) const {
  const std::string& path = url.path();
  const auto fail = [&](int err) {
    setError(error, fileErrorFromErrno(err, FileOperation::kWrite, path));
    return false;
  };
  if (!withIntermediateDirectories) {
    const int err = fileSystem_->makeDirectory(path, 0777);
    return err == 0 || fail(err);
  }
  // Create each missing folder from the top down; an existing one must be a folder.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix != "/") {
      const int err = fileSystem_->makeDirectory(prefix, 0777);
      if (err == EEXIST) {
        const auto st = fileSystem_->stat(prefix);
        if (!st) return fail(st.error);
        if (!S_ISDIR(st.value->st_mode)) return fail(end == std::string::npos ? EEXIST : ENOTDIR);
      } else if (err != 0) {
        return fail(err);
      }
    }
    if (end == std::string::npos) return true;
  }
}

std::optional<std::vector<std::string>> NSFileManager::contentsOfDirectoryAtPath(
    const std::string& path, NSError* error) const {
  auto names = fileSystem_->listDirectory(path);
  if (!names) {
    setError(error, fileErrorFromErrno(names.error, FileOperation::kRead, path));
    return std::nullopt;
  }
  return std::move(names.value);
}

std::optional<PropertyList> NSFileManager::attributesOfItemAtPath(const std::string& path,
                                                                  NSError* error) const {
  const auto st = fileSystem_->lstat(path);
  if (!st) {
    setError(error, fileErrorFromErrno(st.error, FileOperation::kRead, path));
    return std::nullopt;
  }
  const struct ::stat& s = *st.value;
  const PropertyList::Date modified{static_cast<double>(s.st_mtim.tv_sec) -
                                    NSTimeIntervalSince1970 +
                                    static_cast<double>(s.st_mtim.tv_nsec) / 1e9};
  PropertyList::Dictionary attributes;
  attributes.emplace(NSFileSize, PropertyList::integer(s.st_size));
  attributes.emplace(NSFileType, PropertyList::string(std::string(fileTypeOf(s.st_mode))));
  attributes.emplace(NSFilePosixPermissions, PropertyList::integer(s.st_mode & 07777));
  attributes.emplace(NSFileModificationDate, PropertyList::date(modified));
  attributes.emplace(NSFileOwnerAccountID, PropertyList::integer(s.st_uid));
  attributes.emplace(NSFileGroupOwnerAccountID, PropertyList::integer(s.st_gid));
  attributes.emplace(NSFileReferenceCount, PropertyList::integer(static_cast<std::int64_t>(s.st_nlink)));
  attributes.emplace(NSFileSystemNumber, PropertyList::integer(static_cast<std::int64_t>(s.st_dev)));
  attributes.emplace(NSFileSystemFileNumber,
                     PropertyList::integer(static_cast<std::int64_t>(s.st_ino)));
  return PropertyList::dictionary(std::move(attributes));
}

std::optional<std::vector<std::uint8_t>> NSFileManager::dataWithContentsOfFile(
    const std::string& path, NSError* error, std::optional<std::uint64_t> maxLength) const {
  auto bytes = fileSystem_->readFile(path, maxLength);
  if (!bytes) {
    setError(error, fileErrorFromErrno(bytes.error, FileOperation::kRead, path));
    return std::nullopt;
  }
  return std::move(bytes.value);
}

bool NSFileManager::writeData(std::span<const std::uint8_t> data, const NSURL& url,
                              unsigned long options, NSError* error) const {
  if ((options & NSDataWritingAtomic) != 0) return writeAtomically(data, url.path(), error);
  const std::string& path = url.path();
  auto file = fileSystem_->createFile(path, /*truncateExisting=*/true);
  int err = file ? fileSystem_->write(file.value->get(), data) : file.error;
  if (file) {
    const int closeErr = fileSystem_->close(std::move(*file.value));
    if (err == 0) err = closeErr;
  }
  if (err != 0) setError(error, fileErrorFromErrno(err, FileOperation::kWrite, path));
  return err == 0;
}

bool NSFileManager::writeAtomically(std::span<const std::uint8_t> data, const std::string& path,
                                    NSError* error) const {
  const NSURL target = NSURL::fileURLWithPath(path);
  const auto fail = [&](int err) {
    setError(error, fileErrorFromErrno(err, FileOperation::kWrite, path));
    return false;
  };

  // Writers of one target take turns under its lock file, so that every new file of the target
  // left in the folder belongs to a write that was interrupted (a killed process, a crash):
  // those are removed here, or they would pile up with every interruption. The lock is one only
  // this user can take, so no one else can stall the write; without it (a lock file that others
  // could open, a link in its place) nothing is removed, and the write goes ahead all the same.
  const std::string folder = target.URLByDeletingLastPathComponent().path();
  const std::string lockPath =
      folder + "/." + target.lastPathComponent() + std::string(kLockSuffix);
  const auto writerLock = fileSystem_->lockFile(lockPath);
  if (writerLock) removeInterruptedWrites(folder, target.lastPathComponent());

  std::string temporary;
  SysResult<UniqueFd> file = SysResult<UniqueFd>::failure(EEXIST);
  for (int attempt = 0; attempt < 16 && !file && file.error == EEXIST; ++attempt) {
    temporary = temporaryPathFor(target);
    file = fileSystem_->createFile(temporary, /*truncateExisting=*/false);
  }
  if (!file) return fail(file.error);

  int err = fileSystem_->write(file.value->get(), data);
  if (err == 0) err = fileSystem_->fsync(file.value->get());
  const int closeErr = fileSystem_->close(std::move(*file.value));
  if (err == 0) err = closeErr;
  if (err == 0) err = fileSystem_->rename(temporary, path);
  if (err != 0) {
    fileSystem_->unlink(temporary);
    return fail(err);
  }
  // The rename is only durable once the folder's entry is on disk.
  err = fileSystem_->syncDirectory(folder);
  return err == 0 || fail(err);
}

void NSFileManager::removeInterruptedWrites(const std::string& folder,
                                            const std::string& targetName) const {
  const auto names = fileSystem_->listDirectory(folder);
  if (!names) return;
  for (const std::string& name : *names.value) {
    if (isTemporaryNameOf(name, targetName)) fileSystem_->unlink(folder + "/" + name);
  }
}

}  // namespace platform
