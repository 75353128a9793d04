/*
 * Reads the status and auxv files from the folder openProcessFolder opens for an audit token, and
 * parses them strictly. From status it takes the real, effective and saved user and group IDs and
 * the tracer PID; from auxv it takes the AT_SECURE flag. Each read is capped, and a file longer
 * than its cap is rejected, not truncated. Any malformed, repeated or missing field gives nullopt,
 * so a caller gets either a fully parsed answer or none.
 */
#include "platform/system/process_hardening.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/system/libproc.h"

namespace platform {
namespace {

// The next field separated by blanks (the kernel writes tabs); `line` keeps what follows.
std::string_view nextStatusField(std::string_view& line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  // find_first_of gives npos when the field runs to the end of the line, and min turns that into
  // the line's size.
  const auto end = std::min(line.find_first_of(" \t"), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <typename T>
bool parseStatusNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  // from_chars must consume the whole field: "12a" fails, and so do "-1" for an unsigned type and
  // any value out of the type's range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "real effective saved filesystem", as the Uid and Gid lines hold them.
template <typename T>
bool parseIds(std::string_view rest, T& real, T& effective, T& saved) {
  // A line such as "1000\t1000\t1000\t1000" must have exactly four numbers; the filesystem ID is
  // checked for form and then discarded, and a fifth field makes the line invalid.
  T filesystem{};
  return parseStatusNumber(nextStatusField(rest), real) && parseStatusNumber(nextStatusField(rest), effective) &&
         parseStatusNumber(nextStatusField(rest), saved) && parseStatusNumber(nextStatusField(rest), filesystem) &&
         nextStatusField(rest).empty();
}

// Reads at most `limit` bytes of `name` in `folder`; nothing when it cannot or the file is longer.
std::optional<std::vector<std::uint8_t>> readBounded(int folder, const char* name,
                                                     std::size_t limit) {
  const UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  // One byte beyond the limit is requested so that a file of exactly limit bytes can be told from
  // a longer one, which fills all limit + 1 bytes and is rejected.
  std::vector<std::uint8_t> bytes(limit + 1);
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t count = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    // A read interrupted by a signal is retried rather than treated as failure.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    used += static_cast<std::size_t>(count);
  }
  if (used > limit) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::optional<ProcessStatus> parseProcessStatus(std::string_view text) {
  if (text.size() > kMaxStatusBytes) return std::nullopt;
  ProcessStatus status;
  bool uids = false, gids = false, tracer = false;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is consumed whole, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const std::string_view name = nextStatusField(line);
    bool* seen = name == "Uid:"         ? &uids
                 : name == "Gid:"       ? &gids
                 : name == "TracerPid:" ? &tracer
                                        : nullptr;
    if (seen == nullptr) continue;
    if (*seen) return std::nullopt;  // the kernel writes each once
    *seen = true;
    const bool parsed =
        seen == &uids   ? parseIds(line, status.realUid, status.effectiveUid, status.savedUid)
        : seen == &gids ? parseIds(line, status.realGid, status.effectiveGid, status.savedGid)
                        : parseStatusNumber(nextStatusField(line), status.tracer) && nextStatusField(line).empty() &&
                              status.tracer >= 0;
    if (!parsed) return std::nullopt;
  }
  // All three lines are required, so a status text missing any one of them gives nothing.
  if (!uids || !gids || !tracer) return std::nullopt;
  return status;
}

std::optional<bool> parseSecureMode(std::span<const std::uint8_t> auxv) {
  using Word = unsigned long;  // the kernel writes the vector in the native word
  constexpr std::size_t kPair = 2 * sizeof(Word);
  // Each entry is a type word followed by a value word, 16 bytes with 8-byte words; a vector whose
  // length is not a whole number of entries, or that exceeds the cap, is rejected.
  if (auxv.size() > kMaxAuxvBytes || auxv.size() % kPair != 0) return std::nullopt;
  std::optional<bool> secure;
  for (std::size_t at = 0; at < auxv.size(); at += kPair) {
    Word type, value;
    std::memcpy(&type, auxv.data() + at, sizeof type);
    std::memcpy(&value, auxv.data() + at + sizeof type, sizeof value);
    if (type == AT_NULL) {
      // The end entry is the last; a vector without AT_SECURE comes from no kernel we run on.
      if (at + kPair != auxv.size()) return std::nullopt;
      // Gives the AT_SECURE value, or nullopt if no such entry came before the end entry.
      return secure;
    }
    if (type == AT_SECURE) {
      // A second AT_SECURE entry leaves the answer ambiguous, so the whole vector is rejected.
      if (secure) return std::nullopt;
      secure = value != 0;
    }
  }
  // Reached only when no AT_NULL entry ends the vector, which includes an empty one.
  return std::nullopt;
}

// A status file longer than kMaxStatusBytes fails the bounded read, just as parseProcessStatus
// would reject text of that size.
std::optional<ProcessStatus> processStatus(const audit_token_t& token) {
  const auto folder = openProcessFolder(token);
  if (!folder) return std::nullopt;
  const auto bytes = readBounded(folder->get(), "status", kMaxStatusBytes);
  if (!bytes) return std::nullopt;
  return parseProcessStatus(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Follows the same path as processStatus, but reads the auxv file with its own cap; failing to
// open the folder, to read, or to parse each gives nullopt.
std::optional<bool> processStartedInSecureMode(const audit_token_t& token) {
  const auto folder = openProcessFolder(token);
  if (!folder) return std::nullopt;
  const auto bytes = readBounded(folder->get(), "auxv", kMaxAuxvBytes);
  if (!bytes) return std::nullopt;
  return parseSecureMode(*bytes);
}

}  // namespace platform
