/*
 * Stores each path under its canonical key, so lookups and duplicate checks compare NFC forms,
 * while the text returned is the first spelling received.
 */
#include "filter/blocked_path_set.h"

namespace velk::filter {

BlockedPathSet::BlockedPathSet(const std::vector<std::string>& paths) {
  byKey_.reserve(paths.size());
  for (const std::string& path : paths) byKey_.try_emplace(canonicalPathKey(path), path);
}

const std::string* BlockedPathSet::find(std::string_view path) const {
  // Skips computing the key, which may decode and compose Unicode, when nothing can match.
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
