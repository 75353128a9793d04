#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_url.h"
#include "platform/foundation/property_list.h"

namespace platform {

enum NSSearchPathDirectory : unsigned long { NSApplicationSupportDirectory = 14 };
enum NSSearchPathDomainMask : unsigned long { NSUserDomainMask = 1 };
enum NSDataWritingOptions : unsigned long { NSDataWritingAtomic = 1 };

// Keys and values of attributesOfItemAtPath.
inline constexpr std::string_view NSFileSize = "NSFileSize";
inline constexpr std::string_view NSFileType = "NSFileType";
inline constexpr std::string_view NSFilePosixPermissions = "NSFilePosixPermissions";
inline constexpr std::string_view NSFileModificationDate = "NSFileModificationDate";
inline constexpr std::string_view NSFileOwnerAccountID = "NSFileOwnerAccountID";
inline constexpr std::string_view NSFileGroupOwnerAccountID = "NSFileGroupOwnerAccountID";
inline constexpr std::string_view NSFileReferenceCount = "NSFileReferenceCount";
inline constexpr std::string_view NSFileSystemNumber = "NSFileSystemNumber";
inline constexpr std::string_view NSFileSystemFileNumber = "NSFileSystemFileNumber";
inline constexpr std::string_view NSFileTypeRegular = "NSFileTypeRegular";
inline constexpr std::string_view NSFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr std::string_view NSFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr std::string_view NSFileTypeCharacterSpecial = "NSFileTypeCharacterSpecial";
inline constexpr std::string_view NSFileTypeBlockSpecial = "NSFileTypeBlockSpecial";
inline constexpr std::string_view NSFileTypeSocket = "NSFileTypeSocket";
inline constexpr std::string_view NSFileTypeUnknown = "NSFileTypeUnknown";

// Foundation's file manager and NSData file reads and writes, over a FileSystem backend.
// Failures come back as nothing plus an NSError in the Cocoa domain (see ns_error.h): a missing
// item reads as NSFileReadNoSuchFileError (260), so callers can tell "absent" from "failed".
// Thread-safe: it holds no mutable state of its own.
class NSFileManager {
 public:
  // Looks up an environment variable; nothing when it is not set.
  using Environment = std::function<std::optional<std::string>(const std::string& name)>;

  // The real file system and the process environment.
  NSFileManager();
  NSFileManager(std::shared_ptr<FileSystem> fileSystem, Environment environment);

  // The process-wide manager over the real file system.
  static NSFileManager& defaultManager();

  // For NSApplicationSupportDirectory in NSUserDomainMask: $XDG_DATA_HOME, else
  // $HOME/.local/share (each only when set to an absolute path), else no URL at all.
  // Any other directory or domain gives no URL.
  std::vector<NSURL> URLsForDirectory(NSSearchPathDirectory directory,
                                      NSSearchPathDomainMask domains) const;

  // Creates the folder (and, when asked, its missing parents, as with `mkdir -p`). A folder that
  // already exists is success only with intermediate directories. No attributes can be given.
  bool createDirectoryAtURL(const NSURL& url, bool withIntermediateDirectories,
                            NSError* error) const;

  // The names of the entries directly in the folder, in no set order.
  std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                    NSError* error) const;

  // The attributes of the item itself (a final symbolic link is not followed): a dictionary with
  // NSFileSize, NSFileType, NSFilePosixPermissions, NSFileModificationDate and the owner and
  // file-system numbers.
  std::optional<PropertyList> attributesOfItemAtPath(const std::string& path,
                                                     NSError* error) const;

  // The whole content of a file (symbolic links followed); with `maxLength`, only its first
  // `maxLength` bytes: pass a cap plus one to learn that a file is longer than the cap.
  std::optional<std::vector<std::uint8_t>> dataWithContentsOfFile(
      const std::string& path, NSError* error,
      std::optional<std::uint64_t> maxLength = std::nullopt) const;

  // Writes `data` to the file. With NSDataWritingAtomic the write is durable and all-or-nothing:
  // a new file in the same folder is written and fsynced, renamed over the target, and the folder
  // is fsynced. If any step fails the target keeps its previous content and the new file is
  // removed. The new files that earlier atomic writes of the same target left behind when they
  // were interrupted are removed first: atomic writes of one target (by this layer, in any
  // process of this user) take turns under a lock file beside it, ".<name>.lock", mode 0600,
  // that only this user can open, so no other user can make a write wait. A lock file that
  // others could open is not waited for; the write then removes nothing. Without
  // NSDataWritingAtomic, the file is truncated and written in place.
  bool writeData(std::span<const std::uint8_t> data, const NSURL& url,
                 unsigned long options, NSError* error) const;

 private:
  bool writeAtomically(std::span<const std::uint8_t> data, const std::string& path,
                       NSError* error) const;
  // Removes the new files of interrupted atomic writes of `targetName` from `folder`. Call only
  // under the target's lock.
  void removeInterruptedWrites(const std::string& folder, const std::string& targetName) const;

  std::shared_ptr<FileSystem> fileSystem_;
  Environment environment_;
};

}  // namespace platform
