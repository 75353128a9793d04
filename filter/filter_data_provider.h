#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "filter/enforcement_policy_store.h"
#include "filter/source_process_resolver.h"
#include "platform/log/os_log.h"
#include "platform/network_extension/ne_filter_data_provider.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::filter {

// The content filter: sees every new flow as metadata only, drops the new flows of blocked
// programs, allows every other one with reports at medium frequency, and turns each allowed new
// flow and each later report into a flow event. It keeps no state of its own between calls.
class FilterDataProvider final : public platform::NEFilterDataProvider {
 public:
  // What the provider works with; each is asked for only when first needed, so that the shared
  // instances are created by their first use.
  struct Collaborators {
    std::function<EnforcementPolicyStore&()> store;
    std::function<SourceProcessResolver&()> resolver;
    std::function<void(const velk::macos::v1::CapturedFlowEvent&)> publish;
  };

  // The process's shared store, resolver and XPC server.
  FilterDataProvider();
  explicit FilterDataProvider(Collaborators collaborators);

  void startFilterWithCompletionHandler(platform::NEErrorCompletion completion) override;
  void stopFilterWithReason(platform::NEProviderStopReason reason,
                            std::function<void()> completion) override;
  platform::NEFilterNewFlowVerdict handleNewFlow(
      const std::shared_ptr<const platform::NEFilterFlow>& flow) override;
  void handleReport(const platform::NEFilterReport& report) override;

  // Builds the flow's event and hands it to the publisher; a flow that yields no event is
  // passed over without a log.
  void publishFlowEvent(const platform::NEFilterFlow& flow, std::int64_t bytesSent,
                        std::int64_t bytesReceived, velk::v1::FlowEventKind kind);

 private:
  const platform::os_log_t logger_;
  const Collaborators collaborators_;
};

}  // namespace velk::filter
