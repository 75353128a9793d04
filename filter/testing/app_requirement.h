#pragma once

#include <string>

namespace velk::filter::testing {

// The team the filter's tests sign as, and the requirement velk-app must then satisfy.
inline constexpr const char* kTeam = "ABCDE12345";
inline const std::string kVelkRequirement =
    "anchor apple generic and identifier \"velk-app\" and certificate leaf[subject.OU] = \"" +
    std::string(kTeam) + "\"";

}  // namespace velk::filter::testing
