// New TCP connections through the kernel flow source, in two network namespaces this process
// makes (anonymous: they end with it, whatever ends it): "local", where the connections start,
// and "remote", with the server, joined by a veth pair. Each variant makes kConnections
// connections one after another and reports the rate and the median and 99th-percentile time
// of connect():
//   a  no queue
//   b  a bare queue reader (in this process) that accepts every packet: the floor
//   c  velk-filter with VELK_FLOW_SOURCE=kernel, an empty block list and a registered velk-app
//   d  the same with 1,000 blocked paths
// c and d also give their rate and latencies as ratios to b's (run b first: the default order),
// and b, c and d the CPU time per connection of what judged it (b's reader thread; velk-filter,
// whose verdicts ask for reports, with the reports it sends) and c's and d's as a ratio to b's.
// The flood then opens 50,000 connections as fast as it can, up to 15,000 at once, against c's
// velk-filter: the queue overflows and lets the rest pass (fail open); it reports how many
// connected, how many flows the filter saw and how many it counted as passed unseen, and
// whether a connection made after the flood is still judged. Last, 10,000 flows of 1,000
// short-lived processes: how many of their flow events name the program.
// Needs root; without it every variant is skipped and says why.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/filter_bundle.h"
#include "platform/system/kernel_flow_rules.h"
#include "platform/system/netfilter_queue.h"

namespace {

using velk::bench::besideThisProgram;
using velk::bench::FilterBundle;
using velk::bench::makeFilterBundle;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 3000;
constexpr int kFlood = 50000;
constexpr int kFloodInFlight = 15000;
constexpr const char* kService = "com.velk.kernel.bench";
constexpr const char* kTeam = "ABCDE12345";
constexpr const char* kLocal = "10.232.0.1";
constexpr const char* kRemote = "10.232.0.2";
constexpr std::uint16_t kPort = 8080;

// A thread in a network namespace of its own; runs jobs there, one at a time.
class NamespaceThread {
 public:
  NamespaceThread() {
    thread_ = std::thread([this] {
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      ok_ = ::unshare(CLONE_NEWNET) == 0;
      started_.set_value();
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock guard(lock_);
          changed_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
    started_.get_future().wait();
  }
  ~NamespaceThread() {
    {
      const std::lock_guard guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool ok() const { return ok_; }
  pid_t tid() const { return tid_; }
  // Runs `job` in the namespace and waits for it.
  template <typename F>
  auto run(F job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      const std::lock_guard guard(lock_);
      jobs_.emplace_back([&task] { task(); });
    }
    changed_.notify_all();
    return result.get();
  }

 private:
  std::thread thread_;
  std::promise<void> started_;
  pid_t tid_ = 0;
  bool ok_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
};

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

sockaddr_in remoteAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  ::inet_pton(AF_INET, kRemote, &address.sin_addr);
  return address;
}

void closeWithReset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// A child that dies with the thread that started it (PR_SET_PDEATHSIG), so a killed benchmark
// leaves none behind. Started on the calling thread: in its network namespace.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment, const std::string& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(null, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(null);
  }
  ~Child() { stop(SIGKILL); }
  void stop(int signalNumber) {
    if (pid_ <= 0) return;
    ::kill(pid_, signalNumber);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForText(const std::string& path, const std::string& text, int seconds = 30) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Figures {
  double rate = 0;       // connections per second
  double medianUs = 0;
  double p99Us = 0;
  int failed = 0;
  // CPU time of what judged the flows (the bare reader's thread, or velk-filter with its reports)
  // per connection; 0 where nothing judged them.
  double judgeCpuUsPerFlow = 0;
};

// kConnections connections one after another, on the local namespace's thread.
Figures measure() {
  std::vector<double> latencies;
  latencies.reserve(kConnections);
  const sockaddr_in address = remoteAddress();
  Figures figures;
  const auto start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    const auto before = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const auto after = Clock::now();
    closeWithReset(fd);
    if (!connected) ++figures.failed;
    latencies.push_back(std::chrono::duration<double, std::micro>(after - before).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  figures.rate = kConnections / seconds;
  figures.medianUs = latencies[latencies.size() / 2];
  figures.p99Us = latencies[latencies.size() * 99 / 100];
  return figures;
}

// The two namespaces, the server, and the signed programs; made once.
class Scene {
 public:
  static Scene* get(std::string& error) {
    static std::string failure;
    if (instance() == nullptr && failure.empty()) {
      auto made = std::unique_ptr<Scene>(new Scene());
      failure = made->setUp();
      if (failure.empty()) instance() = std::move(made);
    }
    error = failure;
    return instance().get();
  }
  static std::unique_ptr<Scene>& instance() {
    static std::unique_ptr<Scene> scene;
    return scene;
  }
  ~Scene() {
    filter_.reset();
    app_.reset();
    stopServer_ = true;
    if (server_ >= 0) ::shutdown(server_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    if (server_ >= 0) ::close(server_);
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  NamespaceThread& local() { return *local_; }
  const std::string& directory() const { return directory_; }

  // Starts velk-filter with the kernel source and registers a velk-app handing over `blocked`
  // paths (none: an empty list). Empty on success, else why not.
  std::string startFilter(int blocked) {
    filter_.reset();
    app_.reset();
    const std::string log = directory_ + "/filter-" + std::to_string(blocked) + ".log";
    filterLog_ = log;
    local_->run([&] {
      filter_ = std::make_unique<Child>(filterPath_, std::vector<std::string>{},
                                        std::map<std::string, std::string>{
                                            {"VELK_FLOW_SOURCE", "kernel"}},
                                        log);
    });
    if (!waitForText(log, "Kernel flow source on")) return "velk-filter: " + readFile(log);
    std::vector<std::string> arguments{"filter", kService};
    if (blocked == 0) {
      arguments.insert(arguments.end(), {"--block", ""});
    }
    for (int i = 0; i < blocked; ++i) {
      arguments.insert(arguments.end(), {"--block", "/opt/velk-bench/blocked-" + std::to_string(i)});
    }
    const std::string appOutput = directory_ + "/app-" + std::to_string(blocked) + ".out";
    app_ = std::make_unique<Child>(appPath_, arguments, std::map<std::string, std::string>{},
                                   appOutput);
    const std::string answer = "block list of " + std::to_string(blocked) + " path(s): YES";
    if (!waitForText(appOutput, blocked == 0 ? "block list" : answer)) {
      return "velk-app: " + readFile(appOutput).substr(0, 2000);
    }
    return "";
  }
  pid_t filterPid() const { return filter_->pid(); }

  void stopFilter() {
    if (filter_) filter_->stop(SIGTERM);
    filter_.reset();
    app_.reset();
  }
  const std::string& filterLog() const { return filterLog_; }

 private:
  Scene() = default;

  std::string setUp() {
    if (::geteuid() != 0) return "skipped: needs root (network namespaces, netfilter rules)";
    if (::access("/usr/sbin/iptables-nft-restore", X_OK) != 0) {
      return "skipped: iptables-nft-restore is not installed (scripts/setup.sh installs iptables)";
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    local_ = std::make_unique<NamespaceThread>();
    remote_ = std::make_unique<NamespaceThread>();
    if (!local_->ok() || !remote_->ok()) return "cannot make network namespaces";
    const std::string peer = std::to_string(remote_->tid());
    const bool linked = local_->run([&] {
      return shell("ip link set lo up && ip link add vkb0 type veth peer name vkb1 netns " + peer +
                   " && ip addr add " + kLocal + "/24 dev vkb0 && ip link set vkb0 up && "
                   "sysctl -qw net.ipv4.ip_local_port_range='1024 65000'");
    });
    if (!linked) return "cannot make the veth pair";
    const bool remoteUp = remote_->run([&] {
      if (!shell(std::string("ip link set lo up && ip addr add ") + kRemote +
                 "/24 dev vkb1 && ip link set vkb1 up && sysctl -qw net.core.somaxconn=65535")) {
        return false;
      }
      server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(server_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in address = remoteAddress();
      return ::bind(server_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(server_, 65535) == 0;
    });
    if (!remoteUp) return "cannot serve in the remote namespace";
    accepting_ = std::thread([this] {
      while (!stopServer_) {
        const int connection = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) ::close(connection);
      }
    });

    char pattern[] = "/tmp/velk-kernel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "no temporary folder";
    directory_ = pattern;
    FilterBundle made;
    if (std::string error = makeFilterBundle(directory_, kTeam, kService, made); !error.empty()) {
      return error;
    }
    filterPath_ = made.filterPath;
    appPath_ = made.appPath;
    return "";
  }

  std::unique_ptr<NamespaceThread> local_;
  std::unique_ptr<NamespaceThread> remote_;
  int server_ = -1;
  std::atomic<bool> stopServer_{false};
  std::thread accepting_;
  std::string directory_;
  std::string filterPath_;
  std::string appPath_;
  std::string filterLog_;
  std::unique_ptr<Child> filter_;
  std::unique_ptr<Child> app_;
};

std::optional<Figures> floorFigures;

void report(benchmark::State& state, const Figures& figures) {
  state.counters["connections_per_s"] = figures.rate;
  state.counters["median_us"] = figures.medianUs;
  state.counters["p99_us"] = figures.p99Us;
  state.counters["failed"] = figures.failed;
  if (figures.judgeCpuUsPerFlow > 0) state.counters["judge_cpu_us"] = figures.judgeCpuUsPerFlow;
  if (floorFigures && floorFigures->judgeCpuUsPerFlow > 0 && figures.judgeCpuUsPerFlow > 0) {
    state.counters["cpu_vs_floor"] = figures.judgeCpuUsPerFlow / floorFigures->judgeCpuUsPerFlow;
  }
  if (floorFigures && floorFigures->rate > 0) {
    state.counters["rate_vs_floor"] = figures.rate / floorFigures->rate;
    state.counters["median_vs_floor"] = figures.medianUs / floorFigures->medianUs;
    state.counters["p99_vs_floor"] = figures.p99Us / floorFigures->p99Us;
  }
}

Scene* sceneOrSkip(benchmark::State& state) {
  std::string error;
  Scene* scene = Scene::get(error);
  if (scene == nullptr) state.SkipWithError(error.c_str());
  return scene;
}

void BM_a_NoQueue(benchmark::State& state) {
  Scene* scene = sceneOrSkip(state);
  if (scene == nullptr) return;
  Figures figures;
  for (auto _ : state) figures = scene->local().run(measure);
  report(state, figures);
}

void BM_b_BareQueueReader(benchmark::State& state) {
  Scene* scene = sceneOrSkip(state);
  if (scene == nullptr) return;
  const platform::KernelFlowRuleSet rules = platform::kernelFlowRuleSet("com.velk.bench-floor");
  platform::KernelFlowRules kernel(rules);
  auto queue = scene->local().run([&] {
    platform::NetfilterQueue::Options options;
    options.queueNumber = rules.queueNumber;
    return platform::NetfilterQueue::open(options);
  });
  if (!queue) return state.SkipWithError("cannot open the queue");
  if (const auto failure = scene->local().run([&] { return kernel.install(); })) {
    return state.SkipWithError(failure->c_str());
  }
  platform::NetfilterQueue& reader = **queue.value;
  std::atomic<bool> stop{false};
  std::atomic<double> readerCpuSeconds{0};
  std::thread accepting([&] {
    std::vector<std::uint8_t> verdicts;
    // The reader sleeps in receive() between packets, so its CPU time is that of the flows.
    const auto cpuSeconds = [] {
      timespec now{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    const double startCpu = cpuSeconds();
    while (!stop) {
      const auto packets = reader.receive();
      verdicts.clear();
      for (const auto& packet : packets) {
        platform::appendQueueVerdict(verdicts, rules.queueNumber, packet.id,
                                     platform::QueueVerdict::kAccept, std::nullopt);
      }
      reader.send(verdicts);
    }
    readerCpuSeconds = cpuSeconds() - startCpu;
  });
  Figures figures;
  for (auto _ : state) figures = scene->local().run(measure);
  stop = true;
  reader.wake();
  accepting.join();
  figures.judgeCpuUsPerFlow = readerCpuSeconds * 1e6 / kConnections;
  scene->local().run([&] { return kernel.remove(); });
  floorFigures = figures;
  report(state, figures);
}

void filterVariant(benchmark::State& state, int blocked) {
  Scene* scene = sceneOrSkip(state);
  if (scene == nullptr) return;
  if (const std::string failure = scene->startFilter(blocked); !failure.empty()) {
    return state.SkipWithError(failure.c_str());
  }
  const auto cpuBefore = velk::bench::processCpu(scene->filterPid());
  Figures figures;
  for (auto _ : state) figures = scene->local().run(measure);
  const auto cpuAfter = velk::bench::processCpu(scene->filterPid());
  if (cpuBefore && cpuAfter) {
    figures.judgeCpuUsPerFlow = (cpuAfter->total() - cpuBefore->total()) * 1e6 / kConnections;
  }
  scene->stopFilter();
  report(state, figures);
}

void BM_c_VelkFilter(benchmark::State& state) { filterVariant(state, 0); }
void BM_d_VelkFilter1000Blocked(benchmark::State& state) { filterVariant(state, 1000); }

// The last number before `suffix` in the last line of `text` that holds `marker`.
std::uint64_t numberBefore(const std::string& text, const std::string& marker,
                           const std::string& suffix) {
  const std::size_t line = text.rfind(marker);
  if (line == std::string::npos) return 0;
  const std::size_t at = text.find(suffix, line);
  if (at == std::string::npos) return 0;
  std::size_t begin = at;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
  return std::stoull("0" + text.substr(begin, at - begin));
}

// 50,000 non-blocking connects, at most kFloodInFlight at once, each closed once it connects.
struct Flood {
  int connected = 0;
  int failed = 0;
  double seconds = 0;
};
Flood flood() {
  Flood result;
  const sockaddr_in address = remoteAddress();
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  int started = 0;
  int open = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(120);
  std::vector<epoll_event> events(1024);
  while ((started < kFlood || open > 0) && Clock::now() < end) {
    while (started < kFlood && open < kFloodInFlight) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      ++started;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
          errno != EINPROGRESS) {
        ++result.failed;
        ::close(fd);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.fd = fd;
      ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
      ++open;
    }
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      error == 0 ? ++result.connected : ++result.failed;
      ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
      closeWithReset(fd);
      --open;
    }
  }
  result.failed += open;  // still open at the deadline
  ::close(poller);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

void BM_e_Flood50000(benchmark::State& state) {
  Scene* scene = sceneOrSkip(state);
  if (scene == nullptr) return;
  if (const std::string failure = scene->startFilter(0); !failure.empty()) {
    return state.SkipWithError(failure.c_str());
  }
  Flood result;
  for (auto _ : state) result = scene->local().run(flood);
  // After the flood the filter still judges a new connection.
  const Figures after = scene->local().run([] {
    const sockaddr_in address = remoteAddress();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Figures f;
    f.failed = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1;
    closeWithReset(fd);
    return f;
  });
  scene->stopFilter();  // SIGTERM: the filter logs what it saw as it takes its rules away
  const std::string log = readFile(scene->filterLog());
  state.counters["connected"] = result.connected;
  state.counters["failed"] = result.failed;
  state.counters["connections_per_s"] = result.connected / result.seconds;
  state.counters["filter_flows"] =
      static_cast<double>(numberBefore(log, "Kernel flow source off", " new flows given"));
  state.counters["passed_unseen"] =
      static_cast<double>(numberBefore(log, "Kernel flow source off", " passed unseen"));
  state.counters["after_flood_failed"] = after.failed;
}

// 1,000 short-lived processes (copies of velk-net-probe run one after another, 8 at a time)
// make 10 connections each; counts the flow events velk-app printed that name the program.
void BM_f_Attribution1000Processes(benchmark::State& state) {
  Scene* scene = sceneOrSkip(state);
  if (scene == nullptr) return;
  const std::string program = scene->directory() + "/velk-net-probe";
  std::error_code copied;
  std::filesystem::copy_file(besideThisProgram("velk-net-probe"), program,
                             std::filesystem::copy_options::overwrite_existing, copied);
  if (copied) return state.SkipWithError("cannot copy velk-net-probe");
  if (const std::string failure = scene->startFilter(0); !failure.empty()) {
    return state.SkipWithError(failure.c_str());
  }
  constexpr int kProcesses = 1000;
  constexpr int kEach = 10;
  int failedRuns = 0;
  for (auto _ : state) {
    failedRuns = scene->local().run([&] {
      int failed = 0;
      std::vector<pid_t> running;
      const auto reap = [&] {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, 0);
        if (done <= 0) return;
        std::erase(running, done);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
      };
      for (int i = 0; i < kProcesses; ++i) {
        while (running.size() >= 8) reap();
        const std::string count = std::to_string(kEach);
        const pid_t child = ::fork();
        if (child == 0) {
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, STDOUT_FILENO);
          ::execl(program.c_str(), program.c_str(), "connect", "tcp", kRemote, "8080", "--count",
                  count.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        if (child > 0) running.push_back(child);
      }
      while (!running.empty()) reap();
      return failed;
    });
  }
  // Events reach velk-app after the verdicts: wait until the count settles.
  const std::string output = scene->directory() + "/app-0.out";
  const std::string wanted = "executable_path: \"" + program + "\"";
  const auto countEvents = [&] {
    std::ifstream in(output);
    std::string line;
    long named = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("flow event") && line.find(wanted) != std::string::npos &&
          line.find("remote_port: 8080") != std::string::npos) {
        ++named;
      }
    }
    return named;
  };
  long named = countEvents();
  for (int settled = 0; settled < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = countEvents();
    settled = now == named ? settled + 1 : 0;
    named = now;
  }
  scene->stopFilter();
  const std::string log = readFile(scene->filterLog());
  state.counters["without_process"] =
      static_cast<double>(numberBefore(log, "Kernel flow source off", " flows without a process"));
  state.counters["filter_flows"] =
      static_cast<double>(numberBefore(log, "Kernel flow source off", " new flows given"));
  state.counters["from_recent_verdicts"] = static_cast<double>(
      numberBefore(log, "Kernel flow source off", " packets answered from recent verdicts"));
  state.counters["flows"] = kProcesses * kEach;
  state.counters["attributed"] = static_cast<double>(named);
  state.counters["failed_processes"] = failedRuns;
}

BENCHMARK(BM_a_NoQueue)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_b_BareQueueReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_c_VelkFilter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_d_VelkFilter1000Blocked)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_e_Flood50000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_f_Attribution1000Processes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Leaves the scene (namespaces, children) before the process ends.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Scene::instance().reset();
  return 0;
}
