#pragma once

// Which executable paths velk-filter will block. The filter applies this rule to every block list
// it receives or restores, and velk-app applies the same rule to tell a person, before handing a
// list over, which of its paths the filter will leave out.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Programs of the operating system are never blocked: dropping their flows could cut the host off.
inline constexpr std::array<std::string_view, 5> protectedPathPrefixes = {
    "/System/", "/usr/", "/bin/", "/sbin/", "/Library/Apple/"};
// Locally installed programs under /usr/ may be blocked.
inline constexpr std::string_view unprotectedPathPrefix = "/usr/local/";

// Why a path is left out of a block list.
struct UnblockablePath {
  enum class Reason { notAbsolute, parentReference, protectedPrefix };
  Reason reason;
  std::string_view protectedPrefix;  // for protectedPrefix: the entry of protectedPathPrefixes
};

// Nothing when the filter keeps `path` in a block list; otherwise why it does not: the path does
// not begin with "/", contains "/../", or begins with a protected prefix (and not /usr/local/).
std::optional<UnblockablePath> whyNotBlockable(std::string_view path);

inline bool isBlockablePath(std::string_view path) { return !whyNotBlockable(path); }

// The key under which the filter compares executable paths: its Unicode canonical composition
// (NFC), so that a precomposed and a decomposed spelling of one path are one program. Text that
// is not valid UTF-8 is its own key, byte for byte.
std::string canonicalPathKey(std::string_view path);

}  // namespace velk
