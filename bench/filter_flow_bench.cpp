// The road of a new flow through velk-filter, end to end. This process plays the flow source: it
// sends one new flow at a time to velk-filter (signed, in its bundle layout) and waits for the
// verdict; the filter sends each allowed flow's event over XPC to velk-app, registered as the
// container application. The floor, measured in the same run: a bare request/response exchange
// of the same sizes over a Unix-domain socket with a child process that answers every line.
//
// Each reports exchanges per second and the CPU the serving process (velk-filter, or the floor's
// child) spends per exchange; the filter's run also gives both as ratios to the floor's
// (vs_floor_rate, vs_floor_cpu), so run the floor first (the default order).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/filter_bundle.h"
#include "platform/foundation/hex_digit.h"
#include "platform/network_extension/flow_source_request.h"
#include "platform/system/audit_token.h"
#include "platform/system/libproc.h"

namespace {

using velk::bench::besideThisProgram;
using velk::bench::FilterBundle;
using velk::bench::makeFilterBundle;
using velk::bench::ChildProcess;
using velk::bench::processCpu;

constexpr const char* kService = "com.velk.filter.bench";
constexpr const char* kTeam = "ABCDE12345";

// A new flow of this process towards a web server, as the flow source writes it. Its id's last
// group is rewritten for every flow (see nextFlow).
std::string flowRequest() {
  const auto token = platform::LibProc::system().auditTokenForPid(::getpid());
  const auto bytes = platform::auditTokenBytes(token.value_or(platform::audit_token_t{}));
  return "flow id=5A8E2C1D-6B3F-4E7A-9C2D-000000000000 direction=2 process=" +
         platform::hexEncode(bytes) +
         " host=93.184.216.34 port=443 hostname=example.com protocol=6\n";
}

// The filter's answer to an allowed flow, which the floor gives too.
std::string allowResponse() {
  auto verdict = platform::NEFilterNewFlowVerdict::allowVerdict();
  verdict.setShouldReport(true);
  verdict.setStatisticsReportFrequency(platform::NEFilterReportFrequencyMedium);
  return platform::formatVerdict(verdict) + "\n";
}

// Writes the flow number into the request's id, keeping its size.
void nextFlow(std::string& request, std::uint64_t number) {
  const std::size_t last = request.find(' ', 5) - 1;  // the id's last digit
  for (int i = 0; i < 12; ++i, number >>= 4) {
    request[last - i] = platform::kUpperHexDigits[number & 0x0F];
  }
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// One response line (with its newline) into `line`; false when the peer closed.
bool readLine(int fd, std::string& line) {
  line.clear();
  char buffer[512];
  while (line.empty() || line.back() != '\n') {
    // Waiting in poll first, as velk-flow-source does: a reader blocked in read() is woken for
    // nothing each time the peer takes the request off the socket.
    pollfd input{fd, POLLIN, 0};
    if (::poll(&input, 1, -1) < 0 && errno != EINTR) return false;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// The floor's figures, for the filter's ratios.
struct Floor {
  double exchangesPerSecond = 0;
  double cpuSecondsPerExchange = 0;
};
Floor floorMeasured;

// Sends `request` and reads a response `iterations` times; fills the rate and the serving
// process's CPU per exchange. False (with the state marked) on a failed or unexpected exchange.
bool exchange(benchmark::State& state, int fd, pid_t server, std::string request,
              const std::string& expected, Floor& measured) {
  std::string response;
  std::uint64_t number = 0;
  const auto cpuBefore = processCpu(server);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    nextFlow(request, ++number);
    if (!writeAll(fd, request) || !readLine(fd, response)) {
      state.SkipWithError("the server went away");
      return false;
    }
    if (response != expected) {
      state.SkipWithError(("unexpected response: " + response).c_str());
      return false;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto cpuAfter = processCpu(server);
  if (!cpuBefore || !cpuAfter) {
    state.SkipWithError("the server's CPU time cannot be read");
    return false;
  }
  const auto count = static_cast<double>(state.iterations());
  measured.exchangesPerSecond = count / seconds;
  measured.cpuSecondsPerExchange = (cpuAfter->total() - cpuBefore->total()) / count;
  state.SetItemsProcessed(state.iterations());
  state.counters["server_cpu_us"] = measured.cpuSecondsPerExchange * 1e6;
  // The part spent outside the kernel: the serving program's own work.
  state.counters["server_user_us"] = (cpuAfter->user - cpuBefore->user) / count * 1e6;
  return true;
}

// The floor's server: answers every line it reads with `response`, until the socket closes.
[[noreturn]] void answerLines(int fd, const std::string& response) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) ::_exit(0);
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n' && !writeAll(fd, response)) ::_exit(0);
    }
  }
}

void BM_UnixSocketRequestResponse(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const std::string response = allowResponse();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    answerLines(pair[1], response);
  }
  ::close(pair[1]);
  exchange(state, pair[0], child, flowRequest(), response, floorMeasured);
  ::close(pair[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_UnixSocketRequestResponse)->UseRealTime()->MinTime(3.0);

// velk-filter serving the flow source, with velk-app registered; both signed by one team in a
// temporary folder, made once and kept for the run.
class FilterScene {
 public:
  // Nothing, with the reason in `error`, when the scene cannot be set up.
  static FilterScene* get(std::string& error) {
    static std::unique_ptr<FilterScene> scene;
    static std::string failure;
    if (scene == nullptr && failure.empty()) {
      auto made = std::unique_ptr<FilterScene>(new FilterScene());
      failure = made->setUp();
      if (failure.empty()) scene = std::move(made);
    }
    error = failure;
    return scene.get();
  }
  ~FilterScene() {
    if (flowSource_ >= 0) ::close(flowSource_);
    app_.reset();
    filter_.reset();
    if (drain_.joinable()) drain_.join();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  int flowSource() const { return flowSource_; }
  pid_t filter() const { return filter_->pid(); }
  long linesReceived() const { return lines_.load(); }

 private:
  FilterScene() = default;

  std::string setUp() {
    char pattern[] = "/tmp/velk-flow-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "no temporary folder";
    directory_ = pattern;
    FilterBundle made;
    if (std::string error = makeFilterBundle(directory_, kTeam, kService, made); !error.empty()) {
      return error;
    }
    const std::string& filterPath = made.filterPath;
    const std::string& appPath = made.appPath;
    const std::string& runtime = made.runtime;

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int filterLog =
        ::open((directory_ + "/filter.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    filter_ = std::make_unique<ChildProcess>(filterPath, std::vector<std::string>{},
                                             std::vector<std::pair<int, int>>{
                                                 {null, STDIN_FILENO}, {filterLog, STDERR_FILENO}});
    ::close(filterLog);
    const std::string service = runtime + "/" + kService;
    if (!waitForSocket(service) || !waitForSocket(service + ".flows")) {
      ::close(null);
      return "velk-filter does not serve " + service + " (see " + directory_ + "/filter.log)";
    }

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) std::abort();
    app_ = std::make_unique<ChildProcess>(
        appPath, std::vector<std::string>{"filter", kService},
        std::vector<std::pair<int, int>>{{null, STDIN_FILENO}, {output[1], STDOUT_FILENO}});
    ::close(output[1]);
    ::close(null);
    drain_ = std::thread([this, fd = output[0]] { drain(fd); });
    if (!waitFor([this] { return registered_.load() || lines_.load() > 2; }) ||
        !registered_.load()) {
      return "velk-app did not register: " + firstLines();
    }

    flowSource_ = connectTo(service + ".flows");
    std::string response;
    if (flowSource_ < 0 || !writeAll(flowSource_, "start\n") || !readLine(flowSource_, response) ||
        response != "started\n") {
      return "the filter did not start";
    }
    return "";
  }

  template <typename Condition>
  static bool waitFor(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static bool waitForSocket(const std::string& path) {
    return waitFor([&] {
      struct stat status {};
      return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
    });
  }

  static int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string firstLines() {
    const std::lock_guard guard(lock_);
    return output_;
  }

  // Reads velk-app's output to its end, counting lines: "register: YES", then one per event.
  void drain(int fd) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      long lines = 0;
      for (ssize_t i = 0; i < got; ++i) lines += buffer[i] == '\n' ? 1 : 0;
      if (!registered_.load()) {
        const std::lock_guard guard(lock_);
        if (output_.size() < 64 * 1024) output_.append(buffer, static_cast<std::size_t>(got));
        // The drop report sent on registration may come before the registration's own line.
        if (output_.starts_with("register: YES\n") ||
            output_.find("\nregister: YES\n") != std::string::npos) {
          registered_ = true;
        }
      }
      lines_ += lines;
    }
    ::close(fd);
  }

  std::string directory_;
  std::unique_ptr<ChildProcess> filter_;
  std::unique_ptr<ChildProcess> app_;
  std::thread drain_;
  std::mutex lock_;
  std::string output_;  // guarded by lock_: velk-app's first lines
  std::atomic<long> lines_ = 0;
  std::atomic<bool> registered_ = false;
  int flowSource_ = -1;
};

void BM_FilterAllowedFlow(benchmark::State& state) {
  std::string error;
  FilterScene* scene = FilterScene::get(error);
  if (scene == nullptr) {
    state.SkipWithError(error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const long eventsBefore = scene->linesReceived();
  Floor measured;
  if (!exchange(state, scene->flowSource(), scene->filter(), flowRequest(), allowResponse(),
                measured)) {
    return;
  }
  for (const char* part : {"cpu", "user"}) {
    state.counters[std::string("filter_") + part + "_us"] =
        state.counters[std::string("server_") + part + "_us"];
    state.counters.erase(std::string("server_") + part + "_us");
  }
  // Events travel on after the verdicts; give velk-app a moment to print the last ones.
  const long flows = static_cast<long>(state.iterations());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (scene->linesReceived() - eventsBefore < flows && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["events_per_flow"] =
      static_cast<double>(scene->linesReceived() - eventsBefore) / static_cast<double>(flows);
  if (floorMeasured.exchangesPerSecond > 0) {
    state.counters["vs_floor_rate"] = measured.exchangesPerSecond / floorMeasured.exchangesPerSecond;
    state.counters["vs_floor_cpu"] =
        measured.cpuSecondsPerExchange / floorMeasured.cpuSecondsPerExchange;
  }
}
BENCHMARK(BM_FilterAllowedFlow)->UseRealTime()->MinTime(3.0);

}  // namespace
