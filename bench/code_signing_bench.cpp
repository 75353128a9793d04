// What the filter pays for the identity of a new process: a resolver miss (guest look-up, signing
// information, validity and the container application's requirement) for a running signed
// program, small (a copy of sleep, about 44 KB) and large (the same padded to 12 MiB), the first
// time its file is checked and when the file was seen before; one stat of the executable is the
// floor. Compare the ratios to the floor, not the absolute times.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filter/source_process_resolver.h"
#include "platform/security/certificate_issuer.h"
#include "platform/security/code_signer.h"
#include "platform/security/linux_security_backend.h"
#include "platform/system/libproc.h"

extern char** environ;

namespace {

using velk::filter::SourceProcessResolver;

constexpr std::uintmax_t kLargeSize = std::uintmax_t{12} << 20;
constexpr const char* kTeam = "ABCDE12345";

// A backend whose own code is a signed program of the team, so that the resolver compiles the
// container application's requirement as velk-filter does.
class SignedSelfBackend : public platform::LinuxSecurityBackend {
 public:
  SignedSelfBackend(platform::TrustAnchors anchors, std::vector<std::uint8_t> selfToken)
      : LinuxSecurityBackend(std::move(anchors)), selfToken_(std::move(selfToken)) {}
  platform::OSStatus SecCodeCopySelf(platform::SecCSFlags flags,
                                     platform::SecCodeRef& self) override {
    return SecCodeCopyGuestWithAttributes(
        nullptr,
        platform::PropertyList::dictionary({{std::string(platform::kSecGuestAttributeAudit),
                                             platform::PropertyList::data(selfToken_)}}),
        flags, self);
  }

 private:
  std::vector<std::uint8_t> selfToken_;
};

// Two signed programs running for the length of the benchmark, and the root they chain to.
class Scene {
 public:
  Scene() {
    char pattern[] = "/tmp/velk-code-signing-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    directory_ = pattern;
    const auto rootKey = platform::generateSigningKey();
    const auto root = platform::issueCertificate({"Bench Developer Root", std::nullopt, true},
                                                 rootKey.get(), nullptr, rootKey.get());
    platform::SigningIdentity leaf;
    leaf.key = platform::generateSigningKey();
    leaf.certificate = platform::issueCertificate({"Developer", std::string(kTeam), false},
                                                  leaf.key.get(), root.get(), rootKey.get());
    rootPath_ = directory_ + "/roots.pem";
    if (!platform::writePemCertificates(rootPath_, {root.get()})) std::abort();
    small_ = makeProgram("small", 0, leaf);
    large_ = makeProgram("large", kLargeSize, leaf);
    self_ = makeProgram("self", 0, leaf);
    smallPid_ = start(small_);
    largePid_ = start(large_);
    selfPid_ = start(self_);
    // Let the clock move past the files' last change, so that what is learned about them is kept.
    ::usleep(50'000);
  }
  ~Scene() {
    for (const pid_t pid : {smallPid_, largePid_, selfPid_}) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  platform::TrustAnchors anchors() const { return platform::loadTrustAnchors(std::nullopt, rootPath_); }
  const std::string& path(bool large) const { return large ? large_ : small_; }
  std::vector<std::uint8_t> token(bool large) const { return tokenOf(large ? largePid_ : smallPid_); }
  // The program the code-signing layer takes for its own code.
  std::vector<std::uint8_t> selfToken() const { return tokenOf(selfPid_); }

 private:
  std::string makeProgram(const std::string& name, std::uintmax_t size,
                          const platform::SigningIdentity& identity) {
    const std::string path = directory_ + "/" + name;
    std::filesystem::copy_file("/bin/sleep", path);
    if (size > std::filesystem::file_size(path)) std::filesystem::resize_file(path, size);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    if (!platform::signFile(path, {"velk-bench-" + name, &identity, std::nullopt, std::nullopt}).ok) {
      std::abort();
    }
    return path;
  }
  static std::vector<std::uint8_t> tokenOf(pid_t pid) {
    const auto token = platform::LibProc::system().auditTokenForPid(pid);
    if (!token) std::abort();
    const auto bytes = platform::auditTokenBytes(*token);
    return {bytes.begin(), bytes.end()};
  }
  static pid_t start(const std::string& path) {
    std::string arg0 = path, arg1 = "600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    return pid;
  }

  std::string directory_, rootPath_, small_, large_, self_;
  pid_t smallPid_ = -1, largePid_ = -1, selfPid_ = -1;
};

// Destroyed at exit, which stops the programs.
Scene& scene() {
  static Scene instance;
  return instance;
}

void BM_StatExecutable(benchmark::State& state) {
  const std::string& path = scene().path(true);
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_StatExecutable);

// A miss of the resolver's own cache for a process whose file the code-signing layer has seen.
void BM_ResolverMissSeenFile(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  SignedSelfBackend backend(scene().anchors(), scene().selfToken());
  const platform::ScopedSecurityBackend installed(backend);
  const SourceProcessResolver resolver;
  const auto token = scene().token(large);
  if (resolver.inspect(token).signingStatus != velk::v1::SIGNING_STATUS_TRUSTED) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(resolver.inspect(token));
}
BENCHMARK(BM_ResolverMissSeenFile)->ArgName("large")->Arg(0)->Arg(1);

// The code-signing part of that miss alone, on a guest already looked up: signing information,
// validity, and validity with the container application's requirement.
void BM_SigningChecksSeenFile(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  SignedSelfBackend backend(scene().anchors(), scene().selfToken());
  const auto token = scene().token(large);
  platform::SecCodeRef guest;
  if (backend.SecCodeCopyGuestWithAttributes(
          nullptr,
          platform::PropertyList::dictionary({{std::string(platform::kSecGuestAttributeAudit),
                                               platform::PropertyList::data(token)}}),
          0, guest) != platform::errSecSuccess) {
    std::abort();
  }
  platform::SecRequirementRef requirement;
  backend.SecRequirementCreateWithString(
      std::string("anchor apple generic and identifier \"velk-app\" and "
                  "certificate leaf[subject.OU] = \"") + kTeam + "\"",
      0, requirement);
  const auto checkAll = [&] {
    platform::SecStaticCodeRef staticCode;
    backend.SecCodeCopyStaticCode(guest, 0, staticCode);
    std::optional<platform::PropertyList> information;
    backend.SecCodeCopySigningInformation(staticCode, platform::kSecCSSigningInformation,
                                          information);
    benchmark::DoNotOptimize(information);
    benchmark::DoNotOptimize(backend.SecCodeCheckValidity(guest, 0, nullptr));
    benchmark::DoNotOptimize(backend.SecCodeCheckValidity(guest, 0, requirement));
  };
  checkAll();
  for (auto _ : state) checkAll();
}
BENCHMARK(BM_SigningChecksSeenFile)->ArgName("large")->Arg(0)->Arg(1);

// The first check of a file: every iteration starts with a code-signing layer that has seen
// nothing (made outside the timing).
void BM_ResolverMissFirstCheck(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const auto token = scene().token(large);
  for (auto _ : state) {
    state.PauseTiming();
    auto backend = std::make_unique<SignedSelfBackend>(scene().anchors(), scene().selfToken());
    const platform::ScopedSecurityBackend installed(*backend);
    const SourceProcessResolver resolver;
    state.ResumeTiming();
    benchmark::DoNotOptimize(resolver.inspect(token));
  }
}
BENCHMARK(BM_ResolverMissFirstCheck)->ArgName("large")->Arg(0)->Arg(1);

}  // namespace
