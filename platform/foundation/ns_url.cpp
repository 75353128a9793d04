/*
 * Keeps file paths free of trailing slashes and derives neighbouring paths by string edits alone,
 * never touching the file system.
 */
#include "platform/foundation/ns_url.h"

namespace platform {

NSURL NSURL::fileURLWithPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return NSURL(std::move(path));
}

NSURL NSURL::URLByAppendingPathComponent(std::string_view component) const {
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  if (path_.empty()) return fileURLWithPath(std::string(component));
  if (path_ == "/") return fileURLWithPath("/" + std::string(component));
  return fileURLWithPath(path_ + "/" + std::string(component));
}

NSURL NSURL::URLByDeletingLastPathComponent() const {
  const auto slash = path_.rfind('/');
  if (slash == std::string::npos) return NSURL(".");
  if (slash == 0) return NSURL("/");
  return NSURL(path_.substr(0, slash));
}

std::string NSURL::lastPathComponent() const {
  if (path_ == "/") return "";
  const auto slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

}  // namespace platform
