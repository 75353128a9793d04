/*
 * Turns the two trust-anchor settings into certificate lists, treating an unset, empty or
 * unreadable path as no roots.
 */
#include "platform/security/trust_anchors.h"

#include <cstdlib>

#include "platform/security/cms_signature.h"

namespace platform {
namespace {

constexpr std::size_t kMaxRoots = 256;

// A failure in loadPemCertificates becomes an empty list. `limit` caps how many certificates are
// read: 1 for the platform root and kMaxRoots for developer roots.
std::vector<openssl::X509Ptr> load(const std::optional<std::string>& path, std::size_t limit) {
  if (!path || path->empty()) return {};
  auto certs = loadPemCertificates(*path, limit);
  return certs ? std::move(*certs) : std::vector<openssl::X509Ptr>{};
}

std::optional<std::string> setting(const char* name) {
  // An unset variable gives nullopt. A set but empty one is passed on, and load() treats it the
  // same as unset.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

TrustAnchors loadTrustAnchors(const std::optional<std::string>& platformRootPath,
                              const std::optional<std::string>& developerRootsPath) {
  TrustAnchors anchors;
  // One platform root: a bundle here would let any of its certificates pass "anchor apple".
  anchors.platformRoots = load(platformRootPath, 1);
  anchors.developerRoots = load(developerRootsPath, kMaxRoots);
  return anchors;
}

TrustAnchors trustAnchorsFromEnvironment() {
  return loadTrustAnchors(setting(kPlatformRootSetting), setting(kDeveloperRootsSetting));
}

}  // namespace platform
