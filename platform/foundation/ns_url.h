#pragma once

#include <string>
#include <string_view>

namespace platform {

// A file URL: an absolute or relative file-system path, without trailing slashes.
class NSURL {
 public:
  static NSURL fileURLWithPath(std::string path);

  const std::string& path() const { return path_; }
  // The URL with `component` added after a "/".
  NSURL URLByAppendingPathComponent(std::string_view component) const;
  // The URL of the folder that holds this one ("/" for "/x", "." for a bare name).
  NSURL URLByDeletingLastPathComponent() const;
  // The final path component ("" for "/").
  std::string lastPathComponent() const;

  bool operator==(const NSURL&) const = default;

 private:
  explicit NSURL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace platform
