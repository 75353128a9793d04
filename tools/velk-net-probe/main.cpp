// velk-net-probe: a small program that makes real connections, for the end-to-end tests and the
// benchmark of the kernel flow source. Copies of it under different paths stand for different
// programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <thread>

namespace {

constexpr const char* kUsage = R"(usage:
  velk-net-probe connect tcp|udp ADDRESS PORT [--thread | --fork] [--count N]
  velk-net-probe serve tcp|udp ADDRESS PORT
  velk-net-probe exchange ADDRESS PORT BYTES [--until FILE]
  velk-net-probe serve-echo ADDRESS PORT
  velk-net-probe --help
connect: N times (default 1) opens a TCP connection to ADDRESS PORT (and closes it at once), or
  sends a UDP datagram on a connected UDP socket and waits 1 s for an error or a reply (up to
  three times);
  from the main thread, from a new thread (--thread) or from a forked child (--fork). Prints
  "ok" or the error's name (ECONNREFUSED, EPERM, ...) for each, and exits 0 when all were ok,
  1 otherwise, 2 on misuse.
serve: accepts TCP connections and closes each at once, or answers each UDP datagram with the
  same bytes, until killed. Prints "listening" once it does.
exchange: opens a TCP connection, sends BYTES bytes, then (--until) one byte every 50 ms until
  FILE exists, ends its sending side and reads until the peer closes. Prints "sent S received R".
serve-echo: for each TCP connection, reads until the peer ends its sending side, then sends as
  many bytes as it read and closes; until killed. Prints "listening" once it does.
)";

// Prints what is wrong and then the usage on standard error; the 2 it returns is the exit status
// for misuse.
int misuse(const std::string& what) {
  std::fprintf(stderr, "velk-net-probe: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// Holds an IPv4 or IPv6 address; `length` is the size of the part in use and is passed along with
// it to connect and bind.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

bool parseAddress(const char* text, const char* portText, Address& address) {
  // std::atoi gives 0 for text that is not a number, so such a port is refused like port 0; text
  // after leading digits is ignored, so "80x" is port 80.
  const int port = std::atoi(portText);
  if (port <= 0 || port > 65535) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  // IPv4 is tried first, then IPv6, both writing into the same storage, whose family field then
  // says which it holds: "::1" fails the first and is taken by the second.
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof *v6;
    return true;
  }
  return false;
}

// The listed codes are printed by name as the usage promises; any other is described by strerror.
const char* errorName(int error) {
  switch (error) {
    case ECONNREFUSED: return "ECONNREFUSED";
    case EPERM: return "EPERM";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case ENETUNREACH: return "ENETUNREACH";
    case EACCES: return "EACCES";
    default: return std::strerror(error);
  }
}

// 0 when the connection (or the datagram's round trip) worked, else the errno.
int connectOnce(bool tcp, const Address& address) {
  // For TCP, success means the connect completed. For UDP, connect only fixes the peer, so success
  // means one byte was sent and one byte came back within the timeout.
  const int fd = ::socket(address.storage.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    error = errno;
  } else if (!tcp) {
    // The one-second receive timeout makes recv fail with EAGAIN when no reply comes, and that is
    // the only error tried again below.
    const timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Up to three tries, as a UDP client retries: the first datagram to a new neighbour may be
    // lost while its address is resolved.
    for (int attempt = 0; attempt < 3; ++attempt) {
      char byte = 'x';
      error = 0;
      // `error` is reset on each try, so a reply on a later try gives 0; any error other than
      // EAGAIN, such as ECONNREFUSED, ends the loop at once.
      if (::send(fd, &byte, 1, 0) == 1 && ::recv(fd, &byte, 1, 0) == 1) break;
      error = errno;
      if (error != EAGAIN) break;
    }
  } else {
    // Close with a reset: no TIME_WAIT left behind by many short connections.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(fd);
  return error;
}

// Flushing each line lets a test reading through a pipe see each result as it happens, and puts a
// forked child's result out before its _exit.
int report(int error) {
  std::printf("%s\n", error == 0 ? "ok" : errorName(error));
  std::fflush(stdout);
  return error == 0 ? 0 : 1;
}

// Accepts TCP connections and closes each at once, or echoes each UDP datagram of up to 2048 bytes
// to its sender. SO_REUSEADDR lets a new run bind a port that an earlier run's connections still
// hold. Returns only when setup fails.
int serve(bool tcp, const Address& address) {
  const int fd = ::socket(address.storage.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      (tcp && ::listen(fd, 4096) != 0)) {
    std::fprintf(stderr, "velk-net-probe: cannot serve: %s\n", std::strerror(errno));
    return 1;
  }
  // "listening" comes only after bind (and listen for TCP) succeeded, so a caller can wait for
  // this line before connecting.
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    // A failed accept is ignored and the loop goes on.
    if (tcp) {
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) ::close(connection);
      continue;
    }
    char buffer[2048];
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (got > 0) ::sendto(fd, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&peer), length);
  }
}

// Loops over partial sends and retries a send that a signal interrupted. MSG_NOSIGNAL makes a
// closed peer give an error rather than SIGPIPE. A zero or failed send returns false, leaving
// errno for the caller to report.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A failure prints the error's name through report and returns 1; success prints both totals and
// returns 0. With BYTES 100000, the first loop sends 65536 and then 34464 bytes.
int exchange(const Address& address, unsigned long long bytes, const char* until) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    return report(errno);
  }
  // One static buffer of 'x' serves for sending and later for receiving, where the bytes are only
  // counted.
  static char buffer[65536];
  std::memset(buffer, 'x', sizeof buffer);
  unsigned long long sent = 0;
  while (sent < bytes) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<unsigned long long>(bytes - sent, sizeof buffer));
    if (!sendAll(fd, buffer, chunk)) return report(errno);
    sent += chunk;
  }
  // Each byte sent while waiting for FILE counts in `sent`, so the total printed exceeds BYTES by
  // one per 50 ms round before FILE appeared.
  while (until != nullptr && ::access(until, F_OK) != 0) {
    if (!sendAll(fd, buffer, 1)) return report(errno);
    ++sent;
    ::usleep(50'000);
  }
  ::shutdown(fd, SHUT_WR);
  // With its sending side shut, this end counts what the peer sends back until the peer closes;
  // serve-echo answers only after seeing that end of stream.
  unsigned long long received = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return report(errno);
    if (got == 0) break;
    received += static_cast<unsigned long long>(got);
  }
  ::close(fd);
  std::printf("sent %llu received %llu\n", sent, received);
  return 0;
}

// Each accepted connection is served on its own detached thread, so a slow peer does not hold up
// accept; the loop never ends once listening.
int serveEcho(const Address& address) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "velk-net-probe: cannot serve: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::thread([connection] {
      // thread_local gives each connection thread its own 64 KiB buffer.
      static thread_local char buffer[65536];
      unsigned long long received = 0;
      for (;;) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // A read error ends the reading just as end of stream does, and the bytes counted so far
        // are still answered.
        if (got <= 0) break;
        received += static_cast<unsigned long long>(got);
      }
      // The answer is as many 'y' bytes as were read: for 100000 bytes read, it sends 65536 and
      // then 34464. A failed send cuts the answer short before the connection is closed.
      std::memset(buffer, 'y', sizeof buffer);
      while (received > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<unsigned long long>(received, sizeof buffer));
        if (!sendAll(connection, buffer, chunk)) break;
        received -= chunk;
      }
      ::close(connection);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Every command needs at least three arguments after the program name, so this is checked before
  // the command is known.
  if (argc < 4) return misuse("too few arguments");
  const std::string command = argv[1];
  // exchange and serve-echo take ADDRESS PORT right after the command; connect and serve put the
  // protocol first, so their address comes one argument later.
  if (command == "exchange" || command == "serve-echo") {
    Address address;
    if (!parseAddress(argv[2], argv[3], address)) {
      return misuse(std::string("not an address and port: ") + argv[2] + " " + argv[3]);
    }
    if (command == "serve-echo") return argc == 4 ? serveEcho(address) : misuse("serve-echo takes no options");
    if (argc < 5) return misuse("exchange needs BYTES");
    const char* until = nullptr;
    // --until is accepted only as the two arguments right after BYTES.
    if (argc == 7 && std::string(argv[5]) == "--until") {
      until = argv[6];
    } else if (argc != 5) {
      return misuse("exchange takes BYTES and at most --until FILE");
    }
    // strtoull gives 0 for text that is not a number; then only the --until bytes, if any, are
    // sent.
    return exchange(address, std::strtoull(argv[4], nullptr, 10), until);
  }
  // connect and serve need a protocol, address and port: four arguments after the program name.
  if (argc < 5) return misuse("too few arguments");
  if (command != "serve" && command != "connect") return misuse("unknown command '" + command + "'");
  const std::string protocol = argv[2];
  if (protocol != "tcp" && protocol != "udp") return misuse("unknown protocol '" + protocol + "'");
  const bool tcp = protocol == "tcp";
  Address address;
  if (!parseAddress(argv[3], argv[4], address)) {
    return misuse(std::string("not an address and port: ") + argv[3] + " " + argv[4]);
  }
  if (command == "serve") {
    if (argc != 5) return misuse("serve takes no options");
    return serve(tcp, address);
  }
  std::string mode = "main";
  int count = 1;
  for (int i = 5; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--thread" || option == "--fork") {
      // "--thread" becomes "thread" and "--fork" becomes "fork"; when both are given, the later
      // one wins.
      mode = option.substr(2);
    } else if (option == "--count" && i + 1 < argc) {
      // atoi turns text that is not a number into 0, which is refused here; a trailing "--count"
      // with no value reaches the unknown-option branch.
      count = std::atoi(argv[++i]);
      if (count <= 0) return misuse("--count takes a number above 0");
    } else {
      return misuse("unknown option '" + option + "'");
    }
  }
  // Each report returns 0 or 1, so OR-ing leaves 1 once any attempt failed.
  int status = 0;
  for (int i = 0; i < count; ++i) {
    if (mode == "thread") {
      int error = 0;
      // The thread writes `error` through the reference, and join finishes that write before
      // report reads it.
      std::thread([&] { error = connectOnce(tcp, address); }).join();
      status |= report(error);
    } else if (mode == "fork") {
      // Flushing before fork stops output buffered in the parent from being written a second time
      // by the child.
      std::fflush(stdout);
      const pid_t child = ::fork();
      // The child exits with report's 0 or 1; _exit skips the stdio flush, which report has
      // already done.
      if (child == 0) _exit(report(connectOnce(tcp, address)));
      int childStatus = 0;
      ::waitpid(child, &childStatus, 0);
      // A child that did not exit normally, such as one killed by a signal, counts as a failure.
      status |= WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 1;
    } else {
      status |= report(connectOnce(tcp, address));
    }
  }
  return status;
}
