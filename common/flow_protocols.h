#pragma once

// The two XPC protocols of the content filter. The container application declares the same
// selectors with the same argument and reply types.

#include <string_view>

#include "platform/xpc/protocol_description.h"

namespace velk {

// Served by velk-filter, called by the container application.
inline constexpr std::string_view kRegisterSelector = "register:";
inline constexpr std::string_view kApplyEnforcementPolicySelector =
    "applyEnforcementPolicy:completionHandler:";
const platform::XPCProtocolDescription& FlowProviderCommunication();

// Served by the container application, called by velk-filter; every method is one-way.
inline constexpr std::string_view kReceiveFlowEventSelector = "receiveFlowEvent:";
inline constexpr std::string_view kReceiveObservationSelector = "receiveObservation:";
inline constexpr std::string_view kReceiveEnforcementReportSelector = "receiveEnforcementReport:";
const platform::XPCProtocolDescription& FlowAppCommunication();

}  // namespace velk
