#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/support/message_codec.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::filter::testing {

// The bytes of a block list of `paths`, as velk-app hands it over.
inline std::vector<std::uint8_t> encodePolicy(const std::vector<std::string>& paths) {
  velk::macos::v1::EnforcementPolicy policy;
  for (const std::string& path : paths) policy.add_blocked_executable_paths(path);
  return velk::schema::encode(policy).value();
}

}  // namespace velk::filter::testing
