#pragma once

// Signs a file in place: any signature it carries is replaced by a new one over its program bytes.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/property_list.h"
#include "platform/security/cms_signature.h"

namespace platform {

struct SigningOptions {
  std::string identifier;
  const SigningIdentity* identity = nullptr;  // nullptr: an ad-hoc signature, without a team
  std::optional<PropertyList> entitlements;   // must be a dictionary
  std::optional<std::uint32_t> platformIdentifier;
};

struct SignResult {
  bool ok = false;
  std::string error;  // why not, for the person running the signing tool
};

SignResult signFile(const std::string& path, const SigningOptions& options);

}  // namespace platform
