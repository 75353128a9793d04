/*
 * Turns the errno of a failed file operation into a Cocoa-domain NSError, and builds property-list
 * errors. fileErrorFromErrno picks the read or the write code table by operation and names the
 * file by its last path component. It writes the description from the code alone and keeps the
 * errno as the underlying error. Property-list errors carry no errno.
 */
#include "platform/foundation/ns_error.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Trailing slashes are dropped first, so "/a/b/" gives "b". A path made only of slashes keeps one
// of them: "///" becomes "/".
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // The size check keeps a lone "/" as the name instead of turning it into an empty string.
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

// EACCES and EPERM both count as permission errors; any errno not listed falls to
// NSFileReadUnknownError (256).
long readCode(int err) {
  switch (err) {
    case ENOENT: return NSFileReadNoSuchFileError;
    case EACCES:
    case EPERM: return NSFileReadNoPermissionError;
    case ENAMETOOLONG: return NSFileReadInvalidFileNameError;
    case EFBIG:
    case EOVERFLOW: return NSFileReadTooLargeError;
    default: return NSFileReadUnknownError;
  }
}

// ENOENT while writing gives NSFileNoSuchFileError (4), not the read code 260. EEXIST, running out
// of space and a read-only volume have codes only on the write side.
long writeCode(int err) {
  switch (err) {
    case ENOENT: return NSFileNoSuchFileError;
    case EACCES:
    case EPERM: return NSFileWriteNoPermissionError;
    case ENAMETOOLONG: return NSFileWriteInvalidFileNameError;
    case EEXIST: return NSFileWriteFileExistsError;
    case ENOSPC:
    case EDQUOT: return NSFileWriteOutOfSpaceError;
    case EROFS: return NSFileWriteVolumeReadOnlyError;
    default: return NSFileWriteUnknownError;
  }
}

// The text depends only on the code, so different errnos that map to one code read the same. The
// name appears between curly quotes. The default branch covers NSFileReadUnknownError.
std::string describe(long code, const std::string& name) {
  const std::string quoted = "\u201c" + name + "\u201d";
  switch (code) {
    case NSFileNoSuchFileError: return "The file " + quoted + " doesn\u2019t exist.";
    case NSFileReadNoSuchFileError:
      return "The file " + quoted + " couldn\u2019t be opened because there is no such file.";
    case NSFileReadNoPermissionError:
      return "The file " + quoted +
             " couldn\u2019t be opened because you don\u2019t have permission to view it.";
    case NSFileReadInvalidFileNameError:
    case NSFileWriteInvalidFileNameError:
      return "The file name " + quoted + " is invalid.";
    case NSFileReadTooLargeError:
      return "The file " + quoted + " couldn\u2019t be opened because it is too large.";
    case NSFileWriteNoPermissionError:
      return "You don\u2019t have permission to save the file " + quoted + ".";
    case NSFileWriteFileExistsError:
      return "The file " + quoted +
             " couldn\u2019t be saved because a file with the same name already exists.";
    case NSFileWriteOutOfSpaceError:
      return "The file " + quoted + " couldn\u2019t be saved because there isn\u2019t enough space.";
    case NSFileWriteVolumeReadOnlyError:
      return "The file " + quoted + " couldn\u2019t be saved because the volume is read only.";
    case NSFileWriteUnknownError: return "The file " + quoted + " couldn\u2019t be saved.";
    default: return "The file " + quoted + " couldn\u2019t be opened.";
  }
}

}  // namespace

NSError fileErrorFromErrno(int err, FileOperation operation, std::string_view path) {
  const long code = operation == FileOperation::kRead ? readCode(err) : writeCode(err);
  // Example: ENOENT while reading /etc/x.plist gives code 260, the text "The file “x.plist”
  // couldn’t be opened because there is no such file." and ENOENT as the underlying error.
  return NSError{std::string(NSCocoaErrorDomain), code, describe(code, lastComponent(path)), err};
}

NSError propertyListReadError(std::string_view reason) {
  return NSError{std::string(NSCocoaErrorDomain), NSPropertyListReadCorruptError,
                 "The data couldn\u2019t be read because it isn\u2019t in the correct format (" +
                     std::string(reason) + ").",
                 std::nullopt};
}

NSError propertyListWriteError(std::string_view reason) {
  return NSError{std::string(NSCocoaErrorDomain), NSPropertyListWriteInvalidError,
                 "The property list couldn\u2019t be written (" + std::string(reason) + ").",
                 std::nullopt};
}

}  // namespace platform
