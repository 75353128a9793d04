#include "filter/blocked_path_set.h"

#include <algorithm>

#include "platform/foundation/unicode_text.h"

namespace velk::filter {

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

BlockedPathSet::BlockedPathSet(const std::vector<std::string>& paths) {
  byKey_.reserve(paths.size());
  for (const std::string& path : paths) byKey_.try_emplace(canonicalPathKey(path), path);
}

const std::string* BlockedPathSet::find(std::string_view path) const {
  if (byKey_.empty()) return nullptr;
  const auto it = byKey_.find(canonicalPathKey(path));
  return it == byKey_.end() ? nullptr : &it->second;
}

std::vector<std::string> BlockedPathSet::paths() const {
  std::vector<std::string> out;
  out.reserve(byKey_.size());
  for (const auto& [key, text] : byKey_) out.push_back(text);
  return out;
}

}  // namespace velk::filter
