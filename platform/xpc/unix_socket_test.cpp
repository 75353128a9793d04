#include "platform/xpc/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace platform::xpc {
namespace {

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velk-socket-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string root_;
};

TEST_F(UnixSocketTest, RuntimeDirectoryMustBeARealDirectoryNobodyElseWrites) {
  struct Case {
    const char* what;
    std::string name;
    int setUp;  // mode of a directory made first; -1: none; -2: a symbolic link; -3: a file
    int expected;
  };
  const Case cases[] = {
      {"missing: made private", "missing", -1, 0},
      {"missing, and two folders above it", "above/more/missing", -1, 0},
      {"private", "private", 0700, 0},
      {"readable by others", "readable", 0755, 0},
      {"writable by the group", "group", 0770, EPERM},
      {"writable by everyone", "world", 0777, EPERM},
      {"symbolic link to a private directory", "link", -2, ENOTDIR},
      {"regular file", "file", -3, ENOTDIR},
  };
  for (const Case& c : cases) {
    const std::string path = root_ + "/" + c.name;
    if (c.setUp >= 0) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.setUp)), 0);
    } else if (c.setUp == -2) {
      ASSERT_EQ(::symlink((root_ + "/private").c_str(), path.c_str()), 0);
    } else if (c.setUp == -3) {
      std::ofstream(path) << "x";
    }
    EXPECT_EQ(prepareRuntimeDirectory(path), c.expected) << c.what;
  }
  for (const char* made : {"/missing", "/above", "/above/more", "/above/more/missing"}) {
    struct stat status {};
    ASSERT_EQ(::stat((root_ + made).c_str(), &status), 0) << made;
    EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
  }
}

TEST_F(UnixSocketTest, ServiceNamesMustBePlainFileNames) {
  EXPECT_EQ(servicePath("/run/velk", "com.example.service").value, "/run/velk/com.example.service");
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    EXPECT_EQ(servicePath("/run/velk", name).error, EINVAL) << name;
  }
  EXPECT_EQ(servicePath("/run/velk", std::string(120, 'a')).error, ENAMETOOLONG);
}

TEST_F(UnixSocketTest, ListeningReplacesOnlyASocketNobodyServes) {
  const std::string path = root_ + "/service";
  auto first = listenAt(path);
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(listenAt(path).error, EADDRINUSE) << "a live listener keeps its name";

  first.value->reset();  // the socket file stays behind, stale
  auto second = listenAt(path);
  ASSERT_TRUE(second) << second.error;
  auto client = connectTo(path);
  ASSERT_TRUE(client) << client.error;
  auto accepted = acceptOn(*second.value);
  ASSERT_TRUE(accepted);
  const auto credentials = peerCredentials(*accepted.value);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials.value->pid, ::getpid());
  const auto peer = peerProcess(*accepted.value);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(audit_token_to_pid(peer->token), ::getpid());
  EXPECT_NE(::fcntl(accepted.value->get(), F_GETFD) & FD_CLOEXEC, 0);

  const std::string file = root_ + "/not-a-socket";
  std::ofstream(file) << "keep";
  EXPECT_EQ(listenAt(file).error, EEXIST);
  std::ifstream kept(file);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(UnixSocketTest, AListenerRemovesOnlyTheSocketFileItMade) {
  const std::string path = root_ + "/service";
  SocketFile firstFile;
  auto first = listenAt(path, &firstFile);
  ASSERT_TRUE(first) << first.error;
  first.value->reset();
  SocketFile secondFile;
  auto second = listenAt(path, &secondFile);  // replaces the stale file of the first
  ASSERT_TRUE(second) << second.error;

  removeListeningPath(firstFile, path);
  EXPECT_TRUE(connectTo(path)) << "the first listener removed its successor's name";
  removeListeningPath(secondFile, path);
  struct stat gone {};
  EXPECT_NE(::lstat(path.c_str(), &gone), 0) << "the second listener left its name behind";
}

// A file of /proc/self/task/TID (status, stat), as its text.
std::string taskFile(pid_t task, const char* name) {
  std::ifstream file("/proc/self/task/" + std::to_string(task) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// What a sleeping task waits in: the number of the system call it is blocked in, and its second
// argument (`/proc/self/task/TID/syscall`); nothing while it runs.
struct BlockedIn {
  long number = -1;
  std::uintptr_t secondArgument = 0;
};
std::optional<BlockedIn> blockedIn(pid_t task) {
  if (taskFile(task, "stat").find(") S ") == std::string::npos) return std::nullopt;
  std::istringstream text(taskFile(task, "syscall"));
  BlockedIn in;
  std::string first, second;
  if (!(text >> in.number >> first >> second) || second.rfind("0x", 0) != 0) return std::nullopt;
  in.secondArgument = static_cast<std::uintptr_t>(std::stoull(second.substr(2), nullptr, 16));
  return in;
}

bool isPoll(long number) {
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Both readers, the flow source's plain one and the XPC connections' one that asks who wrote,
// wait for input in poll() before they read. A task blocked in read() or recvmsg() on a stream
// socket is woken whenever the peer drains what this side wrote; poll() asking for input alone
// is not. How often a reader is woken is a benchmark's figure; this shows where it waits.
TEST(UnixSocketReadTest, AWaitingReaderWaitsInPollForInputOnly) {
  using Read = std::function<std::size_t(const UniqueFd&, std::span<std::uint8_t>)>;
  const std::pair<const char*, Read> readers[] = {
      {"readSome",
       [](const UniqueFd& socket, std::span<std::uint8_t> into) {
         const auto count = readSome(socket, into);
         return count ? *count.value : 0;
       }},
      {"receiveSome",
       [](const UniqueFd& socket, std::span<std::uint8_t> into) {
         const auto received = receiveSome(socket, into);
         return received ? received.value->count : 0;
       }},
  };
  const std::set<long> blockingReads = {SYS_read, SYS_recvmsg, SYS_recvfrom, SYS_ppoll
#ifdef SYS_poll
                                        , SYS_poll
#endif
  };
  for (const auto& [name, readOne] : readers) {
    SCOPED_TRACE(name);
    const auto& read = readOne;  // a lambda of Clang 14 cannot capture a structured binding
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const UniqueFd ours(fds[0]), theirs(fds[1]);
    std::atomic<pid_t> task = 0;
    std::size_t got = 0;
    std::thread reader([&] {
      task = ::gettid();
      std::uint8_t buffer[16];
      got = read(ours, buffer);
    });
    // Wait until the reader sleeps in a call that waits for the socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<BlockedIn> in;
    while (task == 0 || !(in = blockedIn(task)) || !blockingReads.contains(in->number)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader never blocked";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(isPoll(in->number)) << "blocked in system call " << in->number;
    EXPECT_EQ(in->secondArgument, 1u) << "polls one descriptor";
    ASSERT_EQ(::write(theirs.get(), "a", 1), 1);
    reader.join();
    EXPECT_EQ(got, 1u);
  }
}

}  // namespace
}  // namespace platform::xpc
