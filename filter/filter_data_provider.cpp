/*
 * Implements the content filter provider. Start applies settings with no rules, so every flow
 * reaches handleNewFlow. handleNewFlow asks the enforcement store whether the flow is blocked: a
 * blocked flow gets a drop verdict, and any other flow publishes an opened event and is allowed
 * with medium-frequency reports. Each later report goes through handleReport into
 * publishFlowEvent, which builds a CapturedFlowEvent on a stack-backed arena and passes it to the
 * publish collaborator. The store, resolver and publisher are the Collaborators functions; each is
 * called where it is used, never in the constructor.
 */
#include "filter/filter_data_provider.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <utility>

#include <google/protobuf/arena.h>

#include "filter/captured_flow_event.h"
#include "filter/flow_ipc_server.h"

namespace velk::filter {
namespace {

// Room for an event with its identity and the texts' headers; a larger one goes on in blocks the
// arena allocates.
constexpr std::size_t kEventArenaBytes = 2048;

}  // namespace

// Passes function pointers and a lambda, not their results, so the shared store and resolver are
// reached only when a flow needs them, and the shared server only when an event is published.
FilterDataProvider::FilterDataProvider()
    : FilterDataProvider(Collaborators{&sharedEnforcementPolicyStore,
                                       &SourceProcessResolver::shared,
                                       [](const velk::macos::v1::CapturedFlowEvent& event) {
                                         FlowIPCServer::shared()->publish(event);
                                       }}) {}

FilterDataProvider::FilterDataProvider(Collaborators collaborators)
    : logger_(platform::os_log_create("velk-filter", "Filter")),
      collaborators_(std::move(collaborators)) {}

void FilterDataProvider::startFilterWithCompletionHandler(platform::NEErrorCompletion completion) {
  // No rules: every flow goes to the default action, which hands it to this provider.
  const auto settings =
      platform::NEFilterSettings::initWithRules({}, platform::NEFilterActionFilterData);
  // The callback captures the logger by value and not this. The completion receives the same
  // error, or none, that was just logged.
  applySettings(settings, [logger = logger_, completion = std::move(completion)](
                              std::optional<platform::NSError> error) {
    if (error) {
      // Domain and code are public so they show in logs; the description is private and, as the
      // tests show, prints as <private>.
      platform::os_log_error(logger,
                             "Failed to apply filter settings: %{public}s#%{public}ld %{private}s",
                             error->domain, error->code, error->localizedDescription);
    } else {
      platform::os_log_info(logger, "Metadata-only content filter started");
    }
    completion(std::move(error));
  });
}

void FilterDataProvider::stopFilterWithReason(platform::NEProviderStopReason reason,
                                              std::function<void()> completion) {
  platform::os_log_info(logger_, "Content filter stopped with reason %ld",
                        static_cast<long>(reason));
  completion();
}

platform::NEFilterNewFlowVerdict FilterDataProvider::handleNewFlow(
    const std::shared_ptr<const platform::NEFilterFlow>& flow) {
  // The store gets the resolver accessor rather than an identity, so it can skip resolving; the
  // tests show it does so with an empty block list. A dropped flow returns before any event is
  // built, so it publishes nothing.
  if (collaborators_.store().isBlocked(*flow, collaborators_.resolver)) {
    return platform::NEFilterNewFlowVerdict::dropVerdict();
  }
  // Both byte counts are zero for an opened flow. The event is published before the verdict goes
  // back.
  publishFlowEvent(*flow, 0, 0, velk::v1::FLOW_EVENT_KIND_OPENED);
  auto verdict = platform::NEFilterNewFlowVerdict::allowVerdict();
  // These two settings ask for the later reports that reach handleReport, at medium frequency.
  verdict.setShouldReport(true);
  verdict.setStatisticsReportFrequency(platform::NEFilterReportFrequencyMedium);
  return verdict;
}

void FilterDataProvider::handleReport(const platform::NEFilterReport& report) {
  if (report.flow == nullptr) return;
  // Only a close maps to CLOSED; new-flow, data-decision, statistics and unknown report events all
  // map to STATISTICS.
  const velk::v1::FlowEventKind kind = report.event == platform::NEFilterReportEventFlowClosed
                                           ? velk::v1::FLOW_EVENT_KIND_CLOSED
                                           : velk::v1::FLOW_EVENT_KIND_STATISTICS;
  // Outbound bytes become bytes sent and inbound bytes become bytes received; for example, 700 out
  // and 9000 in give sent 700 and received 9000.
  publishFlowEvent(*report.flow, report.bytesOutboundCount, report.bytesInboundCount, kind);
}

void FilterDataProvider::publishFlowEvent(const platform::NEFilterFlow& flow,
                                          std::int64_t bytesSent, std::int64_t bytesReceived,
                                          velk::v1::FlowEventKind kind) {
  // Looks up the resolver on each call, so it is only taken if writeCapturedFlowEvent asks for an
  // identity.
  const auto resolve = [this](std::span<const std::uint8_t> token) {
    return collaborators_.resolver().resolve(token);
  };
  // The event is built on an arena over this frame's storage, so that its parts and texts cost
  // no allocation of their own; only texts too long to be held inline do.
  alignas(std::max_align_t) std::array<char, kEventArenaBytes> storage;
  google::protobuf::ArenaOptions options;
  options.initial_block = storage.data();
  options.initial_block_size = storage.size();
  // The arena and the event on it are freed when this function returns, so publish must be
  // finished with the event by then.
  google::protobuf::Arena arena(options);
  auto* event = google::protobuf::Arena::CreateMessage<velk::macos::v1::CapturedFlowEvent>(&arena);
  // A false result means the flow gives no event; the tests show this for a non-socket flow.
  // Nothing is then published.
  if (writeCapturedFlowEvent(*event, flow, bytesSent, bytesReceived, kind, resolve,
                             std::chrono::system_clock::now())) {
    collaborators_.publish(*event);
  }
}

}  // namespace velk::filter
