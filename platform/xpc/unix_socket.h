#pragma once

// The Unix-domain stream sockets under XPC connections: where a service's socket lives, how it is
// made, reached, accepted and handed over, and who is on the other end and who wrote each byte.
// Thin calls; errno becomes a SysResult error here and nowhere else in the XPC layer. Every
// descriptor is close-on-exec, and every socket made or taken here has the kernel record the
// writer of each message (SO_PASSCRED, and SO_PASSPIDFD where the kernel has it); sockets
// accepted from such a listening socket inherit that.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/foundation/sys_result.h"
#include "platform/foundation/unique_fd.h"
#include "platform/system/audit_token.h"

namespace platform::xpc {

// The directory of the services' sockets: VELK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/velk, else
// /tmp/velk-<uid>.
std::string runtimeDirectory();

// Creates `directory` (mode 0700) when missing, with any missing folder above it, and checks that it is a real directory owned by
// this user or by root and writable by nobody else; a socket in a directory that others can
// write could be swapped for theirs. EPERM when it fails the check.
int prepareRuntimeDirectory(const std::string& directory);

// The socket path of a Mach service name in `directory`; EINVAL for a name that is not a plain
// file name, ENAMETOOLONG when the path does not fit a socket address.
SysResult<std::string> servicePath(const std::string& directory, const std::string& name);

// The socket file a listener was bound to. A socket descriptor has an inode of its own, not the
// file's, so the file's identity is kept apart to recognise the name later.
struct SocketFile {
  dev_t device = 0;
  ino_t inode = 0;
};

// A listening socket at `path`. A socket left there by a listener that has gone is replaced
// atomically; a live listener (EADDRINUSE) or anything other than a socket (EEXIST) is left alone.
// `bound`, when given, receives the identity of the socket file made.
SysResult<UniqueFd> listenAt(const std::string& path, SocketFile* bound = nullptr);

// Removes `path` if it is still the socket file `bound`, not one a later listener put there.
void removeListeningPath(const SocketFile& bound, const std::string& path);

SysResult<UniqueFd> connectTo(const std::string& path);

// Blocks until a peer connects; EINVAL once the socket has been shut down.
SysResult<UniqueFd> acceptOn(const UniqueFd& listening);

// The listening socket a service process was started with: descriptor 3 when LISTEN_FDS is 1 (and
// LISTEN_PID, if set, is this process). Takes it (close-on-exec from then on) and clears both
// variables so that children do not inherit the claim. EBADF when there is none or it is not a
// listening Unix stream socket.
SysResult<UniqueFd> takeInheritedListeningSocket();

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// The credentials the kernel recorded when the peer connected.
SysResult<PeerCredentials> peerCredentials(const UniqueFd& socket);

// A process at the other end of a socket: its audit token and, where the kernel offers one, a
// pidfd that names it and no other process.
struct PeerProcess {
  audit_token_t token{};
  UniqueFd pidfd;
};
// The process that connected (for a client: the process that made the listening socket), taken
// through a pidfd of the peer (SO_PEERPIDFD) so that it never describes a process that reused the
// peer's ID; from the peer's process ID on kernels without it. Nothing when the peer has gone.
std::optional<PeerProcess> peerProcess(const UniqueFd& socket);

// Who wrote a stretch of bytes, as the kernel recorded it when they were written: the writer's
// process ID as this process sees it (0 when it cannot) and, where the kernel offers it
// (SO_PASSPIDFD), a pidfd of the writer. A process cannot name another one here without
// CAP_SYS_ADMIN.
struct Sender {
  pid_t pid = 0;
  UniqueFd pidfd;
};
struct Received {
  std::size_t count = 0;  // 0 at end of stream
  std::optional<Sender> sender;  // none when the kernel recorded no writer
};
// Waits for input, then reads what one writer wrote: with credentials on (every socket made or
// taken here has them), the kernel never joins bytes of two writers in one read. Descriptors
// passed along are closed.
SysResult<Received> receiveSome(const UniqueFd& socket, std::span<std::uint8_t> into);
// The same without waiting: EAGAIN when there is nothing to read now.
SysResult<Received> receiveNow(const UniqueFd& socket, std::span<std::uint8_t> into);

// Whether the other end has gone: it closed the connection (or shut down both halves), or the
// connection broke. A peer that shut down only its writing half has not. What it wrote before
// may still wait to be read.
bool peerHungUp(const UniqueFd& socket);

// Wakes every thread blocked on the socket (read, write, accept) and refuses further traffic.
void shutdownSocket(const UniqueFd& socket);

// Writes as many of the buffers as the socket takes in one call, without SIGPIPE.
SysResult<std::size_t> writeBuffers(const UniqueFd& socket, std::span<const iovec> buffers);
// The same without waiting for room: EAGAIN when the socket takes nothing now.
SysResult<std::size_t> writeBuffersNow(const UniqueFd& socket, std::span<const iovec> buffers);
// Waits for input, then reads what there is; 0 at end of stream; who wrote the bytes is not asked.
// Like receiveSome, the wait is for input alone: a thread blocked in read() on a stream socket is
// also woken each time the peer drains what this side wrote, which costs a reader on a busy
// sending connection a wake-up per drain.
SysResult<std::size_t> readSome(const UniqueFd& socket, std::span<std::uint8_t> into);
// Writes all of `bytes` now or fails (EAGAIN when the socket would block first).
int writeAllNow(const UniqueFd& socket, std::span<const std::uint8_t> bytes);

}  // namespace platform::xpc
