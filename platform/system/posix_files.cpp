/*
 * Implements the file-query backend with Linux calls. stat results are copied into the
 * macOS-shaped FileStat, and extended attributes are read and written under the user. prefix. The
 * attribute calls accept only position 0 and the XATTR_NOFOLLOW option, use the l-variant when
 * that option is set, and pass errno back on failure.
 */
#include "platform/system/posix_files.h"

#include <sys/stat.h>
#include <sys/xattr.h>

namespace platform {

std::string linuxXattrName(std::string_view macName) { return "user." + std::string(macName); }

const PosixFiles& PosixFiles::system() {
  // The function-local static is built once, on first use, even if first calls race, and every
  // caller shares it.
  static const PosixFiles files;
  return files;
}

SysResult<FileStat> PosixFiles::stat(const std::string& path) const {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysResult<FileStat>::failure(errno);
  FileStat out;
  out.st_dev = st.st_dev;
  out.st_ino = st.st_ino;
  out.st_size = st.st_size;
  // Narrowed to 16 bits to match the macOS mode field; the file-type and permission bits,
  // set-user-ID included, fit within it.
  out.st_mode = static_cast<std::uint16_t>(st.st_mode);
  out.st_uid = st.st_uid;
  out.st_gid = st.st_gid;
  out.st_mtimespec = st.st_mtim;
  out.st_ctimespec = st.st_ctim;
  return SysResult<FileStat>::success(out);
}

SysResult<std::size_t> PosixFiles::getxattr(const std::string& path, const std::string& name,
                                            void* value, std::size_t size,
                                            std::uint32_t position, int options) const {
  // A non-zero position only means something for resource forks, which Linux has not.
  if (position != 0 || (options & ~XATTR_NOFOLLOW) != 0) {
    return SysResult<std::size_t>::failure(EINVAL);
  }
  const std::string linuxName = linuxXattrName(name);
  // lgetxattr asks about a symbolic link itself rather than the file it points to.
  const ssize_t n = (options & XATTR_NOFOLLOW) != 0
                        ? ::lgetxattr(path.c_str(), linuxName.c_str(), value, size)
                        : ::getxattr(path.c_str(), linuxName.c_str(), value, size);
  if (n < 0) return SysResult<std::size_t>::failure(errno);
  return SysResult<std::size_t>::success(static_cast<std::size_t>(n));
}

int PosixFiles::setxattr(const std::string& path, const std::string& name, const void* value,
                         std::size_t size, std::uint32_t position, int options) const {
  if (position != 0 || (options & ~XATTR_NOFOLLOW) != 0) return EINVAL;
  const std::string linuxName = linuxXattrName(name);
  const int rc = (options & XATTR_NOFOLLOW) != 0
                     ? ::lsetxattr(path.c_str(), linuxName.c_str(), value, size, 0)
                     : ::setxattr(path.c_str(), linuxName.c_str(), value, size, 0);
  // Unlike getxattr, this hands back the bare errno, with 0 meaning success.
  return rc == 0 ? 0 : errno;
}

}  // namespace platform
