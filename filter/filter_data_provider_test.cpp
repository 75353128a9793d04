/*
 * Tests FilterDataProvider against fakes. A fake security backend signs the extension and three
 * guests under kTeam and reports a fourth guest as unsigned. A fake process table knows only pid
 * 104. A real EnforcementPolicyStore works on a temporary data directory. Collaborator lambdas
 * count resolver takes and collect the published events. The tests cover the verdict and event for
 * new flows, which block-list cases drop and where the drop is counted, how report events map to
 * event kinds, and how start and stop log and pass on their outcomes.
 */
#include "filter/filter_data_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filter/captured_flow_event.h"
#include "filter/testing/app_requirement.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/ns_process_info.h"
#include "platform/foundation/testing/temporary_directory.h"
#include "platform/log/testing/capturing_log_sink.h"
#include "platform/network_extension/testing/flow_builder.h"
#include "platform/security/testing/fake_security_backend.h"
#include "platform/system/testing/audit_token_builder.h"
#include "schema/support/message_codec.h"

namespace velk::filter {
namespace {

using platform::testing::FakeSecurityBackend;
using platform::testing::SigningInformation;
using platform::testing::SocketFlowBuilder;
using velk::macos::v1::CapturedFlowEvent;
using Bytes = std::vector<std::uint8_t>;

using testing::kTeam;
using testing::kVelkRequirement;
// kToolPath is also the path the process table gives for pid 104, the unsigned guest.
const std::string kToolPath = "/Applications/Tool.app/Contents/MacOS/tool";
const std::string kHelperPath = "/Applications/Helper.app/Contents/MacOS/helper";
const std::string kVelkAppPath = "/Applications/Velk.app/Contents/MacOS/velk-app";

// Builds the audit-token bytes for a pid. The security fake keys its guests on these bytes, while
// FakeLibProc keys its answers on the pid.
Bytes tokenFor(pid_t pid) {
  const auto bytes = platform::auditTokenBytes(platform::testing::makeAuditToken(pid, 1));
  return Bytes(bytes.begin(), bytes.end());
}

// Each fake process has its own pid, so the four tokens differ.
const Bytes kToolToken = tokenFor(101);
const Bytes kHelperToken = tokenFor(102);
const Bytes kVelkToken = tokenFor(103);
const Bytes kUnsignedToken = tokenFor(104);  // the process table knows its path: kToolPath

// A process table that knows one path and counts its calls.
class FakeLibProc final : public platform::LibProc {
 public:
  // Only pid 104 gets a path; every other pid gets 0. Every call is counted, whatever the pid.
  int proc_pidpath(int pid, void* buffer, std::uint32_t size) const override {
    ++calls;
    return pid == 104 ? copy(kToolPath, buffer, size) : 0;
  }
  int proc_name(int pid, void* buffer, std::uint32_t size) const override {
    ++calls;
    return pid == 104 ? copy("tool", buffer, size) : 0;
  }
  // Atomic and mutable, so the const overrides can count calls from any thread.
  mutable std::atomic<int> calls{0};

 private:
  // Returns 0 when the text and its terminator do not fit. For example, "tool" needs a size of at
  // least 5 and then returns 4, the length without the terminator.
  static int copy(const std::string& text, void* buffer, std::uint32_t size) {
    if (text.size() + 1 > size) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
  }
};

// Stands in for the system side: answers applySettings with a set outcome and records the
// settings it got.
class RecordingHost final : public platform::NEFilterProviderHost {
 public:
  // Completes synchronously, so startFilterWithCompletionHandler's completion has run before that
  // call returns.
  void applySettings(const std::optional<platform::NEFilterSettings>& settings,
                     platform::NEErrorCompletion completion) override {
    applied.push_back(settings);
    completion(outcome);
  }
  std::optional<platform::NSError> outcome;
  std::vector<std::optional<platform::NEFilterSettings>> applied;
};

class FilterDataProviderTest : public ::testing::Test {
 protected:
  // The extension is signed under kTeam. Three guests are signed under the same team, and only
  // velk-app also satisfies kVelkRequirement. The guest for pid 104 is unsigned, though the
  // process table knows its path.
  FilterDataProviderTest() {
    security_.self().signingInformation =
        SigningInformation().identifier("velk-filter").teamIdentifier(kTeam).build();
    signedGuest(kToolToken, kToolPath, "com.example.tool");
    signedGuest(kHelperToken, kHelperPath, "com.example.helper");
    signedGuest(kVelkToken, kVelkAppPath, "velk-app").satisfiedRequirements = {kVelkRequirement};
    security_.guest(kUnsignedToken, kToolPath, platform::errSecCSUnsigned);
  }

  // Returns the registered code so a caller can add more, as the constructor does with velk-app's
  // satisfied requirements.
  FakeSecurityBackend::Code& signedGuest(const Bytes& token, const std::string& path,
                                         const std::string& identifier) {
    FakeSecurityBackend::Code& code = security_.guest(token, path);
    code.signingInformation = SigningInformation()
                                  .identifier(identifier)
                                  .teamIdentifier(kTeam)
                                  .mainExecutable(path)
                                  .build();
    return code;
  }

  // Built on first use. The store lambda dereferences store_ on every call, so a test can swap in
  // a new store after the provider exists.
  FilterDataProvider& provider() {
    if (provider_ == nullptr) {
      provider_ = std::make_unique<FilterDataProvider>(FilterDataProvider::Collaborators{
          [this]() -> EnforcementPolicyStore& { return *store_; },
          [this]() -> SourceProcessResolver& {
            // Counted on every take, not only on creation, so resolverTakes_ counts how often the
            // provider asked for the resolver.
            ++resolverTakes_;
            if (resolver_ == nullptr) resolver_ = std::make_unique<SourceProcessResolver>(libproc_);
            return *resolver_;
          },
          [this](const CapturedFlowEvent& event) { published_.push_back(event); }});
    }
    return *provider_;
  }

  // Encodes the policy and applies its bytes through the store's apply, which is also the call the
  // IPC server makes. The ASSERT returns from this helper only.
  void block(const std::vector<std::string>& paths) {
    velk::macos::v1::EnforcementPolicy policy;
    for (const std::string& path : paths) policy.add_blocked_executable_paths(path);
    ASSERT_TRUE(store_->apply(velk::schema::encode(policy).value()));
  }

  // Drop counts by path, from the store's report.
  std::map<std::string, std::uint64_t> drops() const {
    // Decodes the report bytes the store would publish and keeps each program's dropped-flow
    // count, keyed by executable path.
    const auto report =
        velk::schema::decode<velk::macos::v1::EnforcementReport>(store_->reportData().value());
    std::map<std::string, std::uint64_t> counts;
    for (const auto& program : report->programs())
      counts[program.executable_path()] = program.dropped_flows();
    return counts;
  }

  // The store works through this file manager. Its environment answers only XDG_DATA_HOME, with
  // the test's temporary directory; every other name gives nothing.
  platform::NSFileManager fileManager() {
    const std::string home = home_.path();
    return platform::NSFileManager(std::make_shared<platform::PosixFileSystem>(),
                                   [home](const std::string& name) -> std::optional<std::string> {
                                     if (name == "XDG_DATA_HOME") return home;
                                     return std::nullopt;
                                   });
  }

  // Member order matters: home_ is built before store_ because fileManager() reads home_.path().
  // provider_ is declared last, so it is destroyed first, before the store_ and resolver_ its
  // lambdas refer to.
  const platform::ScopedOperatingSystemVersion release_{{15, 0, 0}};
  FakeSecurityBackend security_;
  platform::ScopedSecurityBackend securityScope_{security_};
  FakeLibProc libproc_;
  platform::testing::CapturingLogSink::Installation log_ =
      platform::testing::CapturingLogSink::install();
  platform::testing::TemporaryDirectory home_;
  std::shared_ptr<EnforcementPolicyStore> store_ = EnforcementPolicyStore::create(fileManager());
  std::unique_ptr<SourceProcessResolver> resolver_;
  int resolverTakes_ = 0;
  std::vector<CapturedFlowEvent> published_;
  std::unique_ptr<FilterDataProvider> provider_;
};

// An empty block list allows the flow, asks for reports and publishes exactly one opened event
// with zero byte counts.
TEST_F(FilterDataProviderTest, EmptyBlockListAllowsWithoutResolvingAndReportsTheOpenedFlow) {
  const auto flow = SocketFlowBuilder().processToken(kToolToken).remote("192.0.2.1", "80").build();
  const platform::NEFilterNewFlowVerdict verdict = provider().handleNewFlow(flow);

  EXPECT_EQ(verdict.decision(), platform::NEFilterNewFlowVerdict::Decision::kAllow);
  EXPECT_TRUE(verdict.shouldReport());
  EXPECT_EQ(verdict.statisticsReportFrequency(), platform::NEFilterReportFrequencyMedium);
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].event_kind(), velk::v1::FLOW_EVENT_KIND_OPENED);
  EXPECT_EQ(published_[0].bytes_sent(), 0u);
  EXPECT_EQ(published_[0].bytes_received(), 0u);
  EXPECT_EQ(published_[0].remote_address(), "192.0.2.1");
  // The store with an empty list takes no resolver, so the single take comes from building the
  // event.
  EXPECT_EQ(resolverTakes_, 1) << "only the event resolves the identity, once";
  // The provider builds its event on an arena; it must be the very event the flow makes alone,
  // identity texts included.
  EXPECT_EQ(published_[0].source_process().executable_path(), kToolPath);
  // Rebuilds the same event without an arena, using the same resolver. The timestamp is copied
  // across because each build reads the clock on its own. Equal serialized bytes show the arena
  // build lost nothing.
  auto alone = velk::filter::makeCapturedFlowEvent(
      *flow, 0, 0, velk::v1::FLOW_EVENT_KIND_OPENED,
      [this](std::span<const std::uint8_t> token) { return resolver_->resolve(token); },
      std::chrono::system_clock::now());
  ASSERT_TRUE(alone.has_value());
  alone->set_timestamp_unix_ms(published_[0].timestamp_unix_ms());
  EXPECT_EQ(alone->SerializeAsString(), published_[0].SerializeAsString());

  // A flow without an event still gets its verdict, and an empty list never touches the resolver.
  const auto nonSocket = platform::testing::makeNonSocketFlow(kToolToken);
  EXPECT_EQ(provider().handleNewFlow(nonSocket).decision(),
            platform::NEFilterNewFlowVerdict::Decision::kAllow);
  EXPECT_EQ(published_.size(), 1u);
  EXPECT_EQ(resolverTakes_, 1);
}

TEST_F(FilterDataProviderTest, BlockTestDropsOnlyFlowsOfBlockedSignedPrograms) {
  struct Case {
    const char* what;
    std::optional<Bytes> process, app;
    std::vector<std::string> blocked;
    std::optional<std::string> droppedFor;  // nothing: allowed
  };
  // The cases are: the process path blocked; the application path blocked; both blocked, with the
  // drop counted for the process; velk-app as either the process or the application, which is
  // allowed even when its own path is listed; an unsigned process whose path comes only from the
  // process table, which is allowed; no tokens at all, allowed; and a program that is not on the
  // list.
  const std::vector<Case> cases = {
      {"process blocked", kToolToken, kHelperToken, {kToolPath}, kToolPath},
      {"application blocked", kHelperToken, kToolToken, {kToolPath}, kToolPath},
      {"both blocked: counted for the process",
       kToolToken,
       kHelperToken,
       {kHelperPath, kToolPath},
       kToolPath},
      {"application is the container app", kToolToken, kVelkToken, {kToolPath}, std::nullopt},
      {"process is the container app",
       kVelkToken,
       kToolToken,
       {kToolPath, kVelkAppPath},
       std::nullopt},
      {"path known only from the process table",
       kUnsignedToken,
       std::nullopt,
       {kToolPath},
       std::nullopt},
      {"no audit tokens", std::nullopt, std::nullopt, {kToolPath}, std::nullopt},
      {"another program blocked", kHelperToken, std::nullopt, {kToolPath}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case, so drop counts from earlier cases do not carry over. The same
    // provider reads the new store through its lambda.
    store_ = EnforcementPolicyStore::create(fileManager());
    block(c.blocked);
    published_.clear();
    SocketFlowBuilder builder;
    // A token missing from the case leaves the builder without it.
    if (c.process) builder.processToken(*c.process);
    if (c.app) builder.appToken(*c.app);

    const auto verdict = provider().handleNewFlow(builder.build());

    if (c.droppedFor) {
      // A dropped flow must return exactly the drop verdict, with no event and a single drop
      // counted under the expected path.
      EXPECT_EQ(verdict, platform::NEFilterNewFlowVerdict::dropVerdict());
      EXPECT_THAT(published_, ::testing::IsEmpty()) << "a dropped flow yields no event";
      EXPECT_EQ(drops(), (std::map<std::string, std::uint64_t>{{*c.droppedFor, 1}}));
    } else {
      EXPECT_EQ(verdict.decision(), platform::NEFilterNewFlowVerdict::Decision::kAllow);
      EXPECT_EQ(published_.size(), 1u);
      // An allowed flow publishes one event and leaves the drop report with no programs.
      EXPECT_THAT(drops(), ::testing::IsEmpty());
    }
  }
}

TEST_F(FilterDataProviderTest, EachReportOfAFlowYieldsAnEventWithItsCounts) {
  const auto flow = SocketFlowBuilder().processToken(kToolToken).build();
  using platform::testing::makeReport;
  struct Case {
    platform::NEFilterReportEvent event;
    velk::v1::FlowEventKind kind;
  };
  // Only a close maps to CLOSED. The value 42 is outside the named events and shows the fallback
  // to STATISTICS.
  const Case cases[] = {
      {platform::NEFilterReportEventFlowClosed, velk::v1::FLOW_EVENT_KIND_CLOSED},
      {platform::NEFilterReportEventNewFlow, velk::v1::FLOW_EVENT_KIND_STATISTICS},
      {platform::NEFilterReportEventDataDecision, velk::v1::FLOW_EVENT_KIND_STATISTICS},
      {platform::NEFilterReportEventStatistics, velk::v1::FLOW_EVENT_KIND_STATISTICS},
      {static_cast<platform::NEFilterReportEvent>(42), velk::v1::FLOW_EVENT_KIND_STATISTICS},
  };
  for (const Case& c : cases) {
    published_.clear();
    // The counts 700 and 9000 must come back as bytes sent and bytes received on every kind of
    // report.
    provider().handleReport(makeReport(flow, c.event, 700, 9000));
    ASSERT_EQ(published_.size(), 1u) << c.event;
    EXPECT_EQ(published_[0].event_kind(), c.kind) << c.event;
    EXPECT_EQ(published_[0].bytes_sent(), 700u);
    EXPECT_EQ(published_[0].bytes_received(), 9000u);
    // The event id is the flow identifier's UUID string.
    EXPECT_EQ(published_[0].id(), flow->identifier().UUIDString());
  }

  published_.clear();
  // A report without a flow yields no event.
  provider().handleReport(makeReport(nullptr, platform::NEFilterReportEventFlowClosed));
  EXPECT_THAT(published_, ::testing::IsEmpty()) << "a report without a flow";
}

TEST_F(FilterDataProviderTest, StartAppliesTheSettingsAndPassesOnTheirOutcome) {
  auto host = std::make_shared<RecordingHost>();
  // Routes applySettings to the recording host, which answers with whatever outcome the case sets.
  provider().setProviderHost(host);
  const platform::NSError failure{"NEFilterErrorDomain", 1, "settings refused", std::nullopt};
  struct Case {
    std::optional<platform::NSError> outcome;
    std::string logged;
  };
  const Case cases[] = {
      {std::nullopt, "Metadata-only content filter started"},
      {failure, "Failed to apply filter settings: NEFilterErrorDomain#1 <private>"},
      {std::nullopt, "Metadata-only content filter started"},  // a later start works the same
  };
  for (const Case& c : cases) {
    host->outcome = c.outcome;
    log_->clear();
    std::vector<std::optional<platform::NSError>> completions;
    provider().startFilterWithCompletionHandler(
        [&](std::optional<platform::NSError> error) { completions.push_back(std::move(error)); });
    // Exactly one completion per start, carrying the host's outcome unchanged.
    EXPECT_EQ(completions, (std::vector<std::optional<platform::NSError>>{c.outcome}));
    EXPECT_EQ(log_->messages(), std::vector<std::string>{c.logged});
    const auto entries = log_->entries("velk-filter", "Filter");
    ASSERT_EQ(entries.size(), 1u);
    // A failure is logged as an error and a success as info, each once under the velk-filter
    // Filter log.
    EXPECT_EQ(entries[0].type,
              c.outcome ? platform::OS_LOG_TYPE_ERROR : platform::OS_LOG_TYPE_INFO);
  }
  // All three starts applied the same settings: no rules and the filter-data default action.
  const auto expected =
      platform::NEFilterSettings::initWithRules({}, platform::NEFilterActionFilterData);
  EXPECT_THAT(host->applied, ::testing::Each(::testing::Optional(expected)));

  log_->clear();
  int stopped = 0;
  // Stop logs the reason as a number, then calls the completion once.
  provider().stopFilterWithReason(platform::NEProviderStopReasonUserInitiated, [&] { ++stopped; });
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(log_->messages(), std::vector<std::string>{"Content filter stopped with reason 1"});
  const auto stopEntries = log_->entries("velk-filter", "Filter");
  ASSERT_EQ(stopEntries.size(), 1u);
  EXPECT_EQ(stopEntries[0].type, platform::OS_LOG_TYPE_INFO);
}

}  // namespace
}  // namespace velk::filter
