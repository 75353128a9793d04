#include "common/flow_protocols.h"

namespace velk {

using platform::XPCValueKind;

const platform::XPCProtocolDescription& FlowProviderCommunication() {
  static const platform::XPCProtocolDescription description{
      "FlowProviderCommunication",
      {
          {std::string(kRegisterSelector), {}, XPCValueKind::boolean},
          // The data is an encoded velk.macos.v1.EnforcementPolicy.
          {std::string(kApplyEnforcementPolicySelector), {XPCValueKind::data}, XPCValueKind::boolean},
      }};
  return description;
}

const platform::XPCProtocolDescription& FlowAppCommunication() {
  static const platform::XPCProtocolDescription description{
      "FlowAppCommunication",
      {
          // An encoded velk.macos.v1.CapturedFlowEvent.
          {std::string(kReceiveFlowEventSelector), {XPCValueKind::data}, std::nullopt},
          // Declared for the application's side; nothing in the system sends it.
          {std::string(kReceiveObservationSelector), {XPCValueKind::data}, std::nullopt},
          // An encoded velk.macos.v1.EnforcementReport.
          {std::string(kReceiveEnforcementReportSelector), {XPCValueKind::data}, std::nullopt},
      }};
  return description;
}

}  // namespace velk
