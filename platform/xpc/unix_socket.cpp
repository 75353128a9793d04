/*
 * Unix stream socket plumbing for the XPC layer. It finds and prepares the private runtime
 * directory, binds a listening socket over a stale name without a gap, connects, accepts, adopts a
 * socket-activated descriptor, and identifies a peer by pidfd or process ID. Every socket it makes
 * asks the kernel to attach the writer's credentials and pidfd to each message; receiveNow()
 * unpacks them and closes any descriptors passed along. Reads wait in poll() and then read without
 * blocking, and sends suppress SIGPIPE. Errors come back as errno values, bare or inside a
 * SysResult.
 */
#include "platform/xpc/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/system/libproc.h"

// Linux 6.5 and later; older headers lack the names.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace platform::xpc {
namespace {

constexpr int kInheritedDescriptor = 3;

template <typename T>
SysResult<T> lastError() {
  // Reads errno at once, so it must be called before anything else can change it.
  return SysResult<T>::failure(errno);
}

SysResult<std::size_t> sendBuffers(const UniqueFd& socket, std::span<const iovec> buffers,
                                   int flags) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(buffers.data());
  message.msg_iovlen = buffers.size();
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE. A partial count
    // goes back to the caller, who resumes from there.
    const ssize_t written = ::sendmsg(socket.get(), &message, MSG_NOSIGNAL | flags);
    if (written >= 0) return SysResult<std::size_t>::success(static_cast<std::size_t>(written));
    if (errno != EINTR) return lastError<std::size_t>();
  }
}

// Waits until there is input (or end of stream, or an error) to read. poll() is woken only for
// the events asked for and hang-ups; a thread blocked in a read on a stream socket is also woken
// each time the peer drains what this side wrote.
int waitForInput(const UniqueFd& socket) {
  // A timeout of -1 waits with no bound; only EINTR is retried.
  pollfd input{socket.get(), POLLIN, 0};
  while (::poll(&input, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path must keep its terminating zero, so with Linux's 108-byte field the longest accepted
  // path is 107 bytes.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

sockaddr* asSockaddr(sockaddr_un& address) { return reinterpret_cast<sockaddr*>(&address); }

// Before connecting or listening, so that no message the socket receives lacks its writer.
// SO_PASSPIDFD is refused by kernels before 6.5; the process ID alone is recorded then.
void recordWriters(int fd) {
  // Failures are ignored. Messages then arrive without that record, and receiveNow() may leave the
  // sender unset.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
}

SysResult<UniqueFd> newSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return lastError<UniqueFd>();
  recordWriters(fd.get());
  return SysResult<UniqueFd>::success(std::move(fd));
}

}  // namespace

std::string runtimeDirectory() {
  // VELK_RUNTIME_DIR is used as it stands; otherwise a velk folder under XDG_RUNTIME_DIR;
  // otherwise a per-user folder in /tmp, for example /tmp/velk-1000 for effective uid 1000. Empty
  // values count as unset.
  if (const char* dir = std::getenv("VELK_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/velk";
  }
  return "/tmp/velk-" + std::to_string(::geteuid());
}

namespace {

// Makes `directory` and each missing folder above it, private to this user.
int makeDirectories(const std::string& directory) {
  // Tries the full path first and recurses on the parent only on ENOENT, then retries. For
  // example, a/b/c with only a present makes a/b and then a/b/c. EEXIST counts as success even if
  // the name is not a directory; prepareRuntimeDirectory() checks that afterwards.
  if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const std::size_t slash = directory.find_last_of('/');
  // Stops at a single relative name or at a folder directly under the root; the missing top is
  // reported as ENOENT.
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (const int error = makeDirectories(directory.substr(0, slash)); error != 0) return error;
  return ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

int prepareRuntimeDirectory(const std::string& directory) {
  if (const int error = makeDirectories(directory); error != 0) return error;
  struct stat status {};
  // lstat, so a symlink at the name fails S_ISDIR instead of being followed.
  if (::lstat(directory.c_str(), &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) return ENOTDIR;
  // The directory must belong to this user or to root, with no group or other write bits. For
  // example, mode 0775 gives EPERM.
  if ((status.st_uid != ::geteuid() && status.st_uid != 0) || (status.st_mode & 022) != 0) {
    return EPERM;
  }
  return 0;
}

SysResult<std::string> servicePath(const std::string& directory, const std::string& name) {
  // Rejects names that would leave the directory or be cut short by a zero byte. The two-byte
  // string makes find_first_of look for the zero as well.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return SysResult<std::string>::failure(EINVAL);
  }
  std::string path = directory + "/" + name;
  sockaddr_un address;
  // The address is filled only to check that the joined path fits.
  if (!fillAddress(path, address)) return SysResult<std::string>::failure(ENAMETOOLONG);
  return SysResult<std::string>::success(std::move(path));
}

SysResult<UniqueFd> listenAt(const std::string& path, SocketFile* bound) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return SysResult<UniqueFd>::failure(EEXIST);
    // Someone still accepting there keeps the name; only a dead socket is replaced.
    if (connectTo(path).ok()) return SysResult<UniqueFd>::failure(EADDRINUSE);
  } else if (errno != ENOENT) {
    return lastError<UniqueFd>();
  }

  // Bind beside the target and rename over it, so that the name always leads somewhere.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".new";
  // The temporary name above carries the pid, so two processes binding the same service do not
  // share it. It is longer than the path, so its fit is checked on its own.
  sockaddr_un address;
  if (!fillAddress(temporary, address)) return SysResult<UniqueFd>::failure(ENAMETOOLONG);
  auto fd = newSocket();
  if (!fd) return fd;
  ::unlink(temporary.c_str());
  // A leftover temporary of the same pid was unlinked just before, because bind refuses a name
  // that exists. On any failure the temporary is removed, so no stray name is left.
  if (::bind(fd.value->get(), asSockaddr(address), sizeof address) != 0 ||
      ::listen(fd.value->get(), SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return SysResult<UniqueFd>::failure(error);
  }
  struct stat made {};
  if (::lstat(temporary.c_str(), &made) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return SysResult<UniqueFd>::failure(error);
  }
  // The device and inode identify this socket file. removeListeningPath() later unlinks the name
  // only if it still leads to this file and not to one bound after it.
  if (bound != nullptr) *bound = SocketFile{made.st_dev, made.st_ino};
  // rename replaces the old name in one step, so a connecting process finds either the old socket
  // or the new one, never no file.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return SysResult<UniqueFd>::failure(error);
  }
  return fd;
}

void removeListeningPath(const SocketFile& bound, const std::string& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && S_ISSOCK(named.st_mode) &&
      named.st_ino == bound.inode && named.st_dev == bound.device) {
    ::unlink(path.c_str());
  }
}

SysResult<UniqueFd> connectTo(const std::string& path) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return SysResult<UniqueFd>::failure(ENAMETOOLONG);
  auto fd = newSocket();
  if (!fd) return fd;
  int result;
  // Retried only on EINTR; other errors such as ECONNREFUSED or ENOENT are returned.
  do {
    result = ::connect(fd.value->get(), asSockaddr(address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return lastError<UniqueFd>();
  return fd;
}

SysResult<UniqueFd> acceptOn(const UniqueFd& listening) {
  for (;;) {
    const int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return SysResult<UniqueFd>::success(UniqueFd(fd));
    // A peer that gave up before we took it is no reason to stop listening.
    if (errno != EINTR && errno != ECONNABORTED) return lastError<UniqueFd>();
  }
}

SysResult<UniqueFd> takeInheritedListeningSocket() {
  // Taken only when exactly one descriptor is announced and LISTEN_PID, when set, names this
  // process. Both variables are cleared either way, so processes started later do not inherit
  // them.
  const char* count = std::getenv("LISTEN_FDS");
  const char* pid = std::getenv("LISTEN_PID");
  const bool forUs = count != nullptr && std::string(count) == "1" &&
                     (pid == nullptr || std::string(pid) == std::to_string(::getpid()));
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  if (!forUs) return SysResult<UniqueFd>::failure(EBADF);

  int domain = 0, type = 0, accepting = 0;
  socklen_t size = sizeof domain;
  // If SO_DOMAIN cannot be read, descriptor 3 is not an open socket, which is reported as EBADF.
  if (::getsockopt(kInheritedDescriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) {
    return SysResult<UniqueFd>::failure(EBADF);
  }
  size = sizeof type;
  ::getsockopt(kInheritedDescriptor, SOL_SOCKET, SO_TYPE, &type, &size);
  size = sizeof accepting;
  ::getsockopt(kInheritedDescriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size);
  if (domain != AF_UNIX || type != SOCK_STREAM || accepting == 0) {
    return SysResult<UniqueFd>::failure(EBADF);
  }
  // Made close-on-exec so the listening socket does not pass into programs this process starts.
  if (::fcntl(kInheritedDescriptor, F_SETFD, FD_CLOEXEC) != 0) return lastError<UniqueFd>();
  // The options set by whoever made this socket are unknown here, so they are set again.
  recordWriters(kInheritedDescriptor);
  return SysResult<UniqueFd>::success(UniqueFd(kInheritedDescriptor));
}

SysResult<PeerCredentials> peerCredentials(const UniqueFd& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return lastError<PeerCredentials>();
  }
  return SysResult<PeerCredentials>::success({credentials.pid, credentials.uid, credentials.gid});
}

std::optional<PeerProcess> peerProcess(const UniqueFd& socket) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  // The pidfd path is tried first. ENOPROTOOPT means the kernel lacks SO_PEERPIDFD, and only then
  // is the pid from SO_PEERCRED used. Any other error, or a failed token lookup, gives no peer.
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
    PeerProcess peer;
    peer.pidfd.reset(pidfd);  // the kernel makes it close-on-exec
    const auto token = LibProc::system().auditTokenForPidfd(peer.pidfd.get());
    if (!token) return std::nullopt;
    peer.token = *token;
    return peer;
  }
  if (errno != ENOPROTOOPT) return std::nullopt;
  const auto credentials = peerCredentials(socket);
  if (!credentials) return std::nullopt;
  const auto token = LibProc::system().auditTokenForPid(credentials.value->pid);
  if (!token) return std::nullopt;
  return PeerProcess{*token, UniqueFd()};
}

SysResult<Received> receiveNow(const UniqueFd& socket, std::span<std::uint8_t> into) {
  // Room for the credentials, a pidfd and a few passed descriptors (closed below); more are
  // discarded by the kernel.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                                CMSG_SPACE(8 * sizeof(int))];
  iovec buffer{into.data(), into.size()};
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count;
  do {
    // MSG_CMSG_CLOEXEC makes every received descriptor close-on-exec from the start. MSG_DONTWAIT
    // gives EAGAIN instead of blocking when nothing is queued.
    count = ::recvmsg(socket.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return lastError<Received>();
  Received received;
  received.count = static_cast<std::size_t>(count);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET) continue;
    // The payload length without the header; it guards against a control message too short for its
    // type.
    const std::size_t length = header->cmsg_len - CMSG_LEN(0);
    if (header->cmsg_type == SCM_CREDENTIALS && length >= sizeof(ucred)) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      // The sender is made by whichever of the credentials or the pidfd comes first. A message may
      // carry either, both or neither.
      if (!received.sender) received.sender.emplace();
      received.sender->pid = credentials.pid;
    } else if (header->cmsg_type == SCM_PIDFD && length >= sizeof(int)) {
      int pidfd = -1;  // negative when the kernel could not make one
      std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
      if (!received.sender) received.sender.emplace();
      if (pidfd >= 0) received.sender->pidfd.reset(pidfd);
    } else if (header->cmsg_type == SCM_RIGHTS) {
      for (std::size_t i = 0; i + sizeof(int) <= length; i += sizeof(int)) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(header) + i, sizeof passed);
        // Passed descriptors are never handed on; each is closed at once, so those sent by a peer
        // do not pile up in this process.
        if (passed >= 0) ::close(passed);
      }
    }
  }
  return SysResult<Received>::success(std::move(received));
}

SysResult<Received> receiveSome(const UniqueFd& socket, std::span<std::uint8_t> into) {
  for (;;) {
    if (const int error = waitForInput(socket); error != 0) {
      return SysResult<Received>::failure(error);
    }
    auto received = receiveNow(socket, into);
    // EAGAIN means poll woke but nothing is left to read, so the loop polls again.
    if (received || received.error != EAGAIN) return received;
  }
}

bool peerHungUp(const UniqueFd& socket) {
  // POLLRDHUP alone is a peer that shut down only its writing half: still there, still reading.
  pollfd state{socket.get(), 0, 0};
  int ready;
  do {
    ready = ::poll(&state, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

// Shuts both directions while the descriptor stays open. A thread blocked reading this socket then
// wakes to end of stream, and the peer sees the connection end.
void shutdownSocket(const UniqueFd& socket) { ::shutdown(socket.get(), SHUT_RDWR); }

SysResult<std::size_t> writeBuffers(const UniqueFd& socket, std::span<const iovec> buffers) {
  return sendBuffers(socket, buffers, 0);
}

SysResult<std::size_t> writeBuffersNow(const UniqueFd& socket, std::span<const iovec> buffers) {
  return sendBuffers(socket, buffers, MSG_DONTWAIT);
}

int writeAllNow(const UniqueFd& socket, std::span<const std::uint8_t> bytes) {
  // Never blocks: a full send buffer ends it with EAGAIN, and part of `bytes` may already have
  // gone out.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::send(socket.get(), bytes.data() + written, bytes.size() - written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    written += static_cast<std::size_t>(count);
  }
  return 0;
}

SysResult<std::size_t> readSome(const UniqueFd& socket, std::span<std::uint8_t> into) {
  for (;;) {
    if (const int error = waitForInput(socket); error != 0) {
      return SysResult<std::size_t>::failure(error);
    }
    // MSG_DONTWAIT keeps recv from blocking if the poll wake-up finds nothing to read; a count of
    // 0 means end of stream.
    const ssize_t count = ::recv(socket.get(), into.data(), into.size(), MSG_DONTWAIT);
    if (count >= 0) return SysResult<std::size_t>::success(static_cast<std::size_t>(count));
    if (errno != EINTR && errno != EAGAIN) return lastError<std::size_t>();
  }
}

}  // namespace platform::xpc
