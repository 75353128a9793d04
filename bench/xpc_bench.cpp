// One-way messages of 200 bytes from this process to another: through an XPC connection, and, as
// the baseline, through a bare Unix-domain socket with one write per message. Both run against
// velk-xpc-peer (built beside this program): "serve" for the connection, "sink" for the socket.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "platform/xpc/testing/xpc_test_protocol.h"
#include "platform/xpc/xpc_connection.h"

namespace {

constexpr std::size_t kPayloadBytes = 200;
constexpr int kMessagesPerRound = 4096;

// The peer process: started with its output on a pipe (and `descriptor3` as its fd 3), killed
// and reaped when this goes.
class Peer {
 public:
  Peer(const std::vector<std::string>& arguments, int descriptor3) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    input_ = in[1];  // "serve" runs until its input closes
    output_ = out[0];
    std::vector<std::pair<int, int>> descriptors{{in[0], STDIN_FILENO}, {out[1], STDOUT_FILENO}};
    if (descriptor3 >= 0) descriptors.emplace_back(descriptor3, 3);
    process_ = std::make_unique<velk::bench::ChildProcess>(
        velk::bench::besideThisProgram("velk-xpc-peer"), arguments, descriptors);
    if (process_->pid() <= 0) std::abort();
    ::close(in[0]);
    ::close(out[1]);
  }
  ~Peer() {
    process_.reset();
    ::close(input_);
    ::close(output_);
  }
  // Waits for the peer's first line ("ready").
  void waitReady() const {
    char byte = 0;
    while (byte != '\n' && ::read(output_, &byte, 1) == 1) {
    }
  }

 private:
  std::unique_ptr<velk::bench::ChildProcess> process_;
  int input_ = -1;
  int output_ = -1;
};

class RuntimeDirectory {
 public:
  RuntimeDirectory() {
    char pattern[] = "/tmp/velk-xpc-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
    ::setenv("VELK_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDirectory() { std::filesystem::remove_all(path_); }

 private:
  std::string path_;
};

void BM_XPCConnectionOneWay(benchmark::State& state) {
  RuntimeDirectory runtime;
  Peer peer({"serve", "velk.bench"}, -1);
  peer.waitReady();
  auto connection = platform::NSXPCConnection::initWithMachServiceName("velk.bench");
  connection->setRemoteObjectInterface(
      platform::NSXPCInterface::interfaceWithProtocol(platform::testing::xpcTestProtocol()));
  connection->resume();

  struct Round {
    std::mutex lock;
    std::condition_variable done;
    long replies = 0;
    long errors = 0;
  };
  auto round = std::make_shared<Round>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([round](const platform::NSError&) {
    std::lock_guard guard(round->lock);
    ++round->errors;
    round->done.notify_all();
  });
  const std::vector<std::uint8_t> payload(kPayloadBytes, 0xA5);
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessagesPerRound; ++i) proxy.send("note:", {payload});
    // Messages of a connection arrive in order: the echo's reply means the round was delivered.
    proxy.send("echo:reply:", {std::vector<std::uint8_t>{1}}, [round](const platform::XPCValue&) {
      std::lock_guard guard(round->lock);
      ++round->replies;
      round->done.notify_all();
    });
    ++expected;
    std::unique_lock guard(round->lock);
    round->done.wait(guard, [&] { return round->replies == expected || round->errors > 0; });
    if (round->errors > 0) {
      state.SkipWithError("messages were dropped");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerRound);
  state.SetBytesProcessed(state.iterations() * kMessagesPerRound * static_cast<long>(kPayloadBytes));
  connection->invalidate();
}
BENCHMARK(BM_XPCConnectionOneWay)->UseRealTime()->MinTime(1.0);

void BM_UnixSocketOneWritePerMessage(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  Peer sink({"sink", std::to_string(kMessagesPerRound * kPayloadBytes)}, pair[1]);
  ::close(pair[1]);
  const std::vector<std::uint8_t> payload(kPayloadBytes, 0xA5);
  for (auto _ : state) {
    for (int i = 0; i < kMessagesPerRound; ++i) {
      if (::write(pair[0], payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
        state.SkipWithError("write failed");
        break;
      }
    }
    char ack;
    if (::read(pair[0], &ack, 1) != 1) {
      state.SkipWithError("sink gone");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerRound);
  state.SetBytesProcessed(state.iterations() * kMessagesPerRound * static_cast<long>(kPayloadBytes));
  ::close(pair[0]);
}
BENCHMARK(BM_UnixSocketOneWritePerMessage)->UseRealTime()->MinTime(1.0);

}  // namespace
