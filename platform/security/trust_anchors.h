#pragma once

// The roots that anchor clauses accept, from the layer's settings:
//   VELK_PLATFORM_ROOT_CERT    PEM file with the platform vendor's root ("anchor apple")
//   VELK_DEVELOPER_ROOT_CERTS  PEM bundle of developer roots ("anchor apple generic")
// An unset setting, or a file that cannot be read as certificates, gives no roots of that kind,
// and the clauses that need them fail.

#include <optional>
#include <string>
#include <vector>

#include "platform/security/openssl_handles.h"

namespace platform {

struct TrustAnchors {
  std::vector<openssl::X509Ptr> platformRoots;   // "anchor apple"
  std::vector<openssl::X509Ptr> developerRoots;  // "anchor apple generic", besides platformRoots
};

inline constexpr const char* kPlatformRootSetting = "VELK_PLATFORM_ROOT_CERT";
inline constexpr const char* kDeveloperRootsSetting = "VELK_DEVELOPER_ROOT_CERTS";

TrustAnchors loadTrustAnchors(const std::optional<std::string>& platformRootPath,
                              const std::optional<std::string>& developerRootsPath);
TrustAnchors trustAnchorsFromEnvironment();

}  // namespace platform
