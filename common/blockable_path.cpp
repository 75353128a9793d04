#include "common/blockable_path.h"

namespace velk {

std::optional<UnblockablePath> whyNotBlockable(std::string_view path) {
  using Reason = UnblockablePath::Reason;
  if (!path.starts_with('/')) return UnblockablePath{Reason::notAbsolute, {}};
  if (path.find("/../") != std::string_view::npos) {
    return UnblockablePath{Reason::parentReference, {}};
  }
  if (path.starts_with(unprotectedPathPrefix)) return std::nullopt;
  for (const std::string_view prefix : protectedPathPrefixes) {
    if (path.starts_with(prefix)) return UnblockablePath{Reason::protectedPrefix, prefix};
  }
  return std::nullopt;
}

}  // namespace velk
