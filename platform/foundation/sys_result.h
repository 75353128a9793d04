#pragma once

#include <optional>
#include <utility>

namespace platform {

// The outcome of a system call: its value, or the errno of its failure. Callers that must tell
// "absent" from "failed" branch on `error` (ENOENT, ENOATTR, ...) instead of reading errno later.
template <typename T>
struct SysResult {
  std::optional<T> value;
  int error = 0;

  static SysResult success(T v) { return SysResult{std::move(v), 0}; }
  static SysResult failure(int err) { return SysResult{std::nullopt, err}; }

  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
};

}  // namespace platform
