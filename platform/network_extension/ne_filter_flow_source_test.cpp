/*
 * Tests the flow source over a real socket and, by calling handle directly, its filter-state
 * rules. A recording provider logs every call it gets. One exchange sends many lines at once and
 * checks the responses and provider calls in request order. A table of cases checks that flows,
 * reports and stops are refused while the filter does not run.
 */
#include "platform/network_extension/ne_filter_flow_source.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <mutex>
#include <vector>

#include "platform/foundation/testing/temporary_directory.h"
#include "platform/xpc/unix_socket.h"

namespace platform {
namespace {

// Records each call, allows flows from pid-less tokens of one byte 0x01, drops the others.
class RecordingProvider final : public NEFilterDataProvider {
 public:
  // With startError set, every start fails with it; without it, start applies settings through the
  // attached host.
  explicit RecordingProvider(std::optional<NSError> startError = std::nullopt)
      : startError_(std::move(startError)) {}

  void startFilterWithCompletionHandler(NEErrorCompletion completion) override {
    record("start");
    // A failing start completes with its error and applies nothing, so appliedSettings stays
    // empty.
    if (startError_) return completion(startError_);
    // The host's completion for these settings doubles as the start's completion: nothing from the
    // host means the start succeeded.
    applySettings(NEFilterSettings::initWithRules({}, NEFilterActionFilterData),
                  std::move(completion));
  }
  void stopFilterWithReason(NEProviderStopReason reason,
                            std::function<void()> completion) override {
    // The reason is recorded as its number, so "stop 5" sent on the socket is recorded as "stop
    // 5".
    record("stop " + std::to_string(static_cast<long>(reason)));
    completion();
    completion();  // a second call must not confuse the system side
  }
  NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<const NEFilterFlow>& flow) override {
    record("flow " + flow->identifier().UUIDString());
    // Compares the whole optional with a one-byte vector, so an absent token or any other bytes
    // fall through to drop.
    if (flow->sourceProcessAuditToken() == std::vector<std::uint8_t>{0x01}) {
      // An allowed flow asks for reports at high frequency, which the source answers as "allow
      // report=1 frequency=3".
      auto verdict = NEFilterNewFlowVerdict::allowVerdict();
      verdict.setShouldReport(true);
      verdict.setStatisticsReportFrequency(NEFilterReportFrequencyHigh);
      return verdict;
    }
    return NEFilterNewFlowVerdict::dropVerdict();
  }
  void handleReport(const NEFilterReport& report) override {
    record("report " + std::to_string(report.bytesInboundCount) +
           (report.flow == nullptr ? " without flow" : ""));
  }

  // Returns a copy taken under the lock, because the serving thread may record calls while the
  // test reads them.
  std::vector<std::string> calls() {
    const std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  void record(std::string call) {
    const std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  const std::optional<NSError> startError_;
  std::mutex lock_;
  std::vector<std::string> calls_;  // guarded by lock_
};

// Sends all requests in one write, then reads until `lines` newlines have arrived or the peer
// closes or fails. The caller compares the whole text, so a missing answer shows up as a shorter
// string.
std::string exchange(const UniqueFd& socket, const std::string& requests, std::size_t lines) {
  const iovec buffer{const_cast<char*>(requests.data()), requests.size()};
  EXPECT_EQ(xpc::writeBuffers(socket, std::span<const iovec>(&buffer, 1)).value, requests.size());
  std::string received;
  std::vector<std::uint8_t> chunk(4096);
  while (static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n')) < lines) {
    const auto got = xpc::readSome(socket, chunk);
    if (!got || *got.value == 0) break;
    received.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got.value));
  }
  return received;
}

TEST(NEFilterFlowSourceTest, DrivesTheProviderInRequestOrder) {
  testing::TemporaryDirectory directory;
  const std::string path = directory.file("filter.flows");
  auto provider = std::make_shared<RecordingProvider>();
  auto listening = NEFilterFlowSource::listen(path, provider);
  ASSERT_TRUE(listening);
  auto& source = *listening.value;
  EXPECT_EQ(source->appliedSettings(), std::nullopt);

  // The filter started by one connection keeps running for the next.
  {
    // This connection is closed at the end of the scope after "started", to show that the running
    // state belongs to the session and not to the connection.
    auto starter = xpc::connectTo(path);
    ASSERT_TRUE(starter);
    EXPECT_EQ(exchange(*starter.value, "start\n", 1), "started\n");
  }
  auto socket = xpc::connectTo(path);
  ASSERT_TRUE(socket);
  const std::string a = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  const std::string b = "1A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  // Six requests go in one write. Flow a with process token 01 is allowed, and flow b with token
  // 02 is dropped. Both reports get ok. The nonsense line gets invalid, and stop 5 gets stopped.
  const std::string received = exchange(*socket.value,
                                        "flow id=" +
                                            a +
                                            " process=01 host=h port=1\n"
                                            "flow id=" +
                                            b +
                                            " process=02\n"
                                            "report event=4 out=1 in=77 id=" +
                                            a +
                                            "\n"
                                            "report event=3 out=1 in=78 noflow\n"
                                            "nonsense\n"
                                            "stop 5\n",
                                        6);
  EXPECT_EQ(received,
            "allow report=1 frequency=3\n"
            "drop\n"
            "ok\n"
            "ok\n"
            "invalid\n"
            "stopped\n");
  // The nonsense line never reaches the provider, and the noflow report reaches it with no flow
  // object.
  EXPECT_EQ(provider->calls(),
            (std::vector<std::string>{"start", "flow " + a, "flow " + b, "report 77",
                                      "report 78 without flow", "stop 5"}));
  // The start's applySettings went through the session's host, so the source reports exactly those
  // settings.
  EXPECT_EQ(source->appliedSettings(),
            NEFilterSettings::initWithRules({}, NEFilterActionFilterData));

  // A connection still open does not keep the source from stopping.
  source.reset();
  // Only the source held the session, so resetting it destroyed the session, which detached
  // itself. applySettings now fails at once with the disabled code.
  std::optional<NSError> detached;
  provider->applySettings(std::nullopt, [&](std::optional<NSError> error) { detached = error; });
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->code, NEFilterErrorConfigurationDisabled) << "the provider is detached";
}

TEST(NEFilterFlowSourceTest, HandsFlowsAndReportsToTheProviderOnlyWhileTheFilterRuns) {
  const std::string flow = "flow id=0A1B2C3D-4E5F-6789-ABCD-EF0123456789 process=01";
  const std::string report = "report event=4 out=1 in=9 noflow";
  const std::string allow = "allow report=1 frequency=3";
  const std::string notStarted = "refused not started";
  const NSError failure{"NEFilterErrorDomain", 6, "internal", std::nullopt};
  const std::string flowCall = "flow 0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  struct Case {
    const char* what;
    bool startFails;
    std::vector<std::string> requests;
    std::vector<std::string> responses;
    std::vector<std::string> calls;  // what the provider saw
  };
  // Each case gets a fresh provider, source and directory, and calls handle with no connection, so
  // the responses and calls depend only on the request sequence. The last case shows that a failed
  // start leaves the filter stopped, so the next start calls the provider again.
  const Case cases[] = {
      {"before any start", false, {flow, report, "stop 1"}, {notStarted, notStarted, notStarted}, {}},
      {"after a stop",
       false,
       {"start", "stop 1", flow, report, "stop 2"},
       {"started", "stopped", notStarted, notStarted, notStarted},
       {"start", "stop 1"}},
      {"a second start while running",
       false,
       {"start", "start", flow},
       {"started", "refused already started", allow},
       {"start", flowCall}},
      {"a start after a stop",
       false,
       {"start", "stop 1", "start", flow, report},
       {"started", "stopped", "started", allow, "ok"},
       {"start", "stop 1", "start", flowCall, "report 9 without flow"}},
      {"a start that failed",
       true,
       {"start", flow, "stop 1", "start"},
       {"error NEFilterErrorDomain 6", notStarted, notStarted, "error NEFilterErrorDomain 6"},
       {"start", "start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TemporaryDirectory directory;
    auto provider = std::make_shared<RecordingProvider>(
        c.startFails ? std::optional<NSError>(failure) : std::nullopt);
    auto source = NEFilterFlowSource::listen(directory.file("filter.flows"), provider);
    ASSERT_TRUE(source);
    std::vector<std::string> responses;
    for (const std::string& request : c.requests) {
      responses.push_back((*source.value)->handle(request));
    }
    EXPECT_EQ(responses, c.responses);
    EXPECT_EQ(provider->calls(), c.calls);
  }
}

}  // namespace
}  // namespace platform
