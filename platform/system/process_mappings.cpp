#include "platform/system/process_mappings.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/foundation/unique_fd.h"
#include "platform/system/libproc.h"

namespace platform {
namespace {

// A peer chooses how many mappings it has, and reading each costs the kernel a walk of its pages:
// a check reads no more than kMaxCodeMappingListEntries mappings' worth (an smaps entry is about
// 25 lines, under 1 KiB) and refuses a process that has more, rather than read on.
constexpr std::size_t kMaxSmapsBytes = 4 * 1024 * 1024;
// A mapping's line with the longest path the kernel shows (4096 bytes, a newline in it shown as
// four characters).
constexpr std::size_t kMaxLineBytes = 32 * 1024;

// The counters of an smaps entry that count pages the process wrote through a private mapping:
// each such page becomes an anonymous copy, in memory or swapped out. Private_Dirty is no sign of
// it: a page of the file itself counts there while it waits to be written back to the disk.
constexpr std::string_view kWrittenPageCounters[] = {"Anonymous:", "Swap:"};

template <typename T>
bool parseHex(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

template <typename T>
bool parseDecimal(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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

}  // namespace

bool CodeMappingsParser::feed(std::string_view piece) {
  while (!failed_ && !piece.empty()) {
    const auto newline = piece.find('\n');
    if (newline == std::string_view::npos) {
      if (partial_.size() + piece.size() > kMaxLineBytes) {
        failed_ = true;
      } else {
        partial_.append(piece);
      }
      break;
    }
    if (partial_.empty()) {
      failed_ = newline > kMaxLineBytes || !parseLine(piece.substr(0, newline));
    } else {
      partial_.append(piece.substr(0, newline));
      failed_ = partial_.size() > kMaxLineBytes || !parseLine(partial_);
      partial_.clear();
    }
    piece.remove_prefix(newline + 1);
  }
  return !failed_;
}

std::optional<std::vector<CodeMapping>> CodeMappingsParser::finish() {
  // The kernel ends every line.
  if (failed_ || !partial_.empty()) return std::nullopt;
  return std::move(mappings_);
}

bool CodeMappingsParser::parseLine(std::string_view line) {
  std::string_view rest = line;
  const std::string_view first = nextField(rest);
  if (first.ends_with(':')) {
    // A counter of the mapping above, in an smaps text: "Anonymous:   12 kB", "VmFlags: rd ex".
    if (!inMapping_) return false;
    for (const std::string_view counter : kWrittenPageCounters) {
      if (first != counter) continue;
      std::uint64_t kilobytes = 0;
      if (!parseDecimal(nextField(rest), kilobytes) || nextField(rest) != "kB" ||
          !nextField(rest).empty()) {
        return false;
      }
      if (executable_ && kilobytes > 0) mappings_.back().written = true;
    }
    return true;
  }

  const std::string_view range = first;
  const std::string_view permissions = nextField(rest);
  const std::string_view offset = nextField(rest);
  const std::string_view device = nextField(rest);
  const std::string_view inode = nextField(rest);
  const auto dash = range.find('-');
  const auto colon = device.find(':');
  std::uint64_t start = 0, end = 0, at = 0, number = 0;
  unsigned major = 0, minor = 0;
  if (dash == std::string_view::npos || !parseHex(range.substr(0, dash), start) ||
      !parseHex(range.substr(dash + 1), end) || permissions.size() != 4 ||
      !parseHex(offset, at) || colon == std::string_view::npos ||
      !parseHex(device.substr(0, colon), major) || !parseHex(device.substr(colon + 1), minor) ||
      !parseDecimal(inode, number)) {
    return false;
  }
  if (++mappingCount_ > kMaxCodeMappingListEntries) return false;
  inMapping_ = true;
  executable_ = permissions[2] == 'x';
  if (!executable_) return true;
  // The path starts after the padding that aligns it; it may itself hold spaces.
  const auto pathStart = rest.find_first_not_of(' ');
  const std::string_view path =
      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  mappings_.push_back({number == 0 ? 0 : static_cast<std::uint64_t>(makedev(major, minor)), number,
                       std::string(path), false});
  return true;
}

std::optional<std::vector<CodeMapping>> parseCodeMappings(std::string_view text) {
  CodeMappingsParser parser;
  parser.feed(text);
  return parser.finish();
}

std::optional<std::vector<CodeMapping>> processCodeMappings(const audit_token_t& token) {
  const auto folder = openProcessFolder(token);
  if (!folder) return std::nullopt;
  const UniqueFd smaps(::openat(folder->get(), "smaps", O_RDONLY | O_CLOEXEC));
  if (!smaps.valid()) return std::nullopt;
  CodeMappingsParser parser;
  char chunk[16384];
  std::size_t total = 0;
  for (;;) {
    const ssize_t count = ::read(smaps.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return parser.finish();
    total += static_cast<std::size_t>(count);
    if (total > kMaxSmapsBytes ||
        !parser.feed(std::string_view(chunk, static_cast<std::size_t>(count)))) {
      return std::nullopt;
    }
  }
}

}  // namespace platform
