#include "common/blockable_path.h"

#include <algorithm>

#include "platform/foundation/unicode_text.h"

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

std::string canonicalPathKey(std::string_view path) {
  // ASCII text is already in NFC; this is the common case and skips the decoding below.
  if (std::all_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(path);
  }
  // Composition reads ill-formed bytes as U+FFFD, which would make different byte strings one
  // key; such text keeps its own bytes instead.
  if (platform::decodeUTF8Replacing(path) != path) return std::string(path);
  return platform::precomposedStringWithCanonicalMapping(path);
}

}  // namespace velk
