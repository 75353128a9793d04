#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Cocoa error codes the layer reports, with their Foundation values; callers branch on these
// numbers (a missing folder is NSFileReadNoSuchFileError, 260).
enum : long {
  NSFileNoSuchFileError = 4,
  NSFileReadUnknownError = 256,
  NSFileReadNoPermissionError = 257,
  NSFileReadInvalidFileNameError = 258,
  NSFileReadNoSuchFileError = 260,
  NSFileReadTooLargeError = 263,
  NSFileWriteUnknownError = 512,
  NSFileWriteNoPermissionError = 513,
  NSFileWriteInvalidFileNameError = 514,
  NSFileWriteFileExistsError = 516,
  NSFileWriteOutOfSpaceError = 640,
  NSFileWriteVolumeReadOnlyError = 642,
  NSPropertyListReadCorruptError = 3840,
  NSPropertyListWriteInvalidError = 3852,
};

// A failed operation as Foundation reports it: domain, code and a human-readable description.
// `underlyingPOSIXError` keeps the errno a file error came from, when there was one.
struct NSError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
  std::optional<int> underlyingPOSIXError;

  bool operator==(const NSError&) const = default;
};

// Whether a failed file operation was reading or writing; Foundation picks different codes.
enum class FileOperation { kRead, kWrite };

// The one place where an errno of a file operation becomes an NSError (Cocoa domain, with the
// errno kept as the underlying error). `path` only names the file in the description.
NSError fileErrorFromErrno(int err, FileOperation operation, std::string_view path);

// A property list that cannot be read (`reason` goes into the description) or written.
NSError propertyListReadError(std::string_view reason);
NSError propertyListWriteError(std::string_view reason);

// Stores `error` through an optional out-parameter, Cocoa style.
inline void setError(NSError* out, NSError error) {
  if (out != nullptr) *out = std::move(error);
}

}  // namespace platform
