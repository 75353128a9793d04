#include "platform/system/process_mappings.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/foundation/unique_fd.h"
#include "platform/system/libproc.h"

namespace platform {
namespace {

// Far above any real process's list (the kernel's default limit of 65530 mappings takes about
// 7 MiB); a longer text is refused rather than read on.
constexpr std::size_t kMaxMapsBytes = 16 * 1024 * 1024;

template <typename T>
bool parseHex(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// The next field separated by spaces; `line` keeps what follows it.
std::string_view nextField(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

std::optional<std::string> readAll(int fd) {
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return content;
    if (content.size() + static_cast<std::size_t>(count) > kMaxMapsBytes) return std::nullopt;
    content.append(chunk, static_cast<std::size_t>(count));
  }
}

}  // namespace

std::optional<std::vector<CodeMapping>> parseCodeMappings(std::string_view maps) {
  std::vector<CodeMapping> mappings;
  while (!maps.empty()) {
    const auto newline = maps.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;  // the kernel ends every line
    std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(newline + 1);

    const std::string_view range = nextField(line);
    const std::string_view permissions = nextField(line);
    const std::string_view offset = nextField(line);
    const std::string_view device = nextField(line);
    const std::string_view inode = nextField(line);
    const auto dash = range.find('-');
    const auto colon = device.find(':');
    std::uint64_t start = 0, end = 0, at = 0, number = 0;
    unsigned major = 0, minor = 0;
    if (dash == std::string_view::npos || !parseHex(range.substr(0, dash), start) ||
        !parseHex(range.substr(dash + 1), end) || permissions.size() != 4 ||
        !parseHex(offset, at) || colon == std::string_view::npos ||
        !parseHex(device.substr(0, colon), major) || !parseHex(device.substr(colon + 1), minor)) {
      return std::nullopt;
    }
    const auto [inodeEnd, inodeError] =
        std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (inode.empty() || inodeError != std::errc() || inodeEnd != inode.data() + inode.size()) {
      return std::nullopt;
    }
    if (permissions[2] != 'x') continue;
    // The path starts after the padding that aligns it; it may itself hold spaces.
    const auto pathStart = line.find_first_not_of(' ');
    const std::string_view path =
        pathStart == std::string_view::npos ? std::string_view() : line.substr(pathStart);
    mappings.push_back({number == 0 ? 0 : static_cast<std::uint64_t>(makedev(major, minor)),
                        number, std::string(path)});
  }
  return mappings;
}

std::optional<std::vector<CodeMapping>> processCodeMappings(const audit_token_t& token) {
  const pid_t pid = audit_token_to_pid(token);
  if (pid <= 0) return std::nullopt;
  // A pidfd of the token's very process (its generation checked), opened once.
  const std::optional<UniqueFd> pidfd = LibProc::system().pidfdForAuditToken(token);
  if (!pidfd) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/maps";
  const UniqueFd maps(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // While the pidfd's process runs its ID names nobody else, so the file opened is its own.
  if (!maps.valid() || ::syscall(SYS_pidfd_send_signal, pidfd->get(), 0, nullptr, 0) != 0) {
    return std::nullopt;
  }
  const auto text = readAll(maps.get());
  if (!text) return std::nullopt;
  return parseCodeMappings(*text);
}

}  // namespace platform
