#pragma once

// The executable code a running process has mapped, as /proc/PID/smaps tells it: what a peer
// check needs to see code loaded beside a program (a preloaded library, say) or written into the
// pages of a mapped file. Parsing is kept apart from reading, so that the parser can be fed any
// bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/audit_token.h"

namespace platform {

// Far above a real program's mappings (velk-app has about 60); a list of more is not read.
inline constexpr std::size_t kMaxCodeMappingListEntries = 4096;

struct CodeMapping {
  std::uint64_t device = 0;  // as stat reports st_dev; 0 with inode 0 for memory of no file
  std::uint64_t inode = 0;
  std::string path;  // as the kernel shows it: "[vdso]" for its own code, empty for anonymous memory
  // Some of its pages were written in the process: they are the process's own copies (anonymous
  // pages, in memory or swapped out), no longer what the file holds. Only an smaps text tells.
  bool written = false;

  bool operator==(const CodeMapping&) const = default;
};

// Reads the text of a maps or smaps file piece by piece, keeping only the executable mappings, so
// that what it holds stays small however long the text is.
class CodeMappingsParser {
 public:
  // False once the text is known not to be such a list (or lists more than
  // kMaxCodeMappingListEntries mappings, or has a line longer than a mapping's can be); later
  // pieces change nothing.
  bool feed(std::string_view piece);
  // The executable mappings in order, once the whole text was fed; nothing when it is not such a
  // list.
  std::optional<std::vector<CodeMapping>> finish();

 private:
  bool parseLine(std::string_view line);

  std::string partial_;  // the start of a line whose newline has not come yet
  std::vector<CodeMapping> mappings_;
  bool failed_ = false;
  std::size_t mappingCount_ = 0;  // of every kind, not only executable
  bool inMapping_ = false;   // counters follow a mapping's line
  bool executable_ = false;  // the mapping the counters follow is executable
};

// The executable mappings listed in the text of a maps or smaps file, in order; nothing when the
// text is not such a list.
std::optional<std::vector<CodeMapping>> parseCodeMappings(std::string_view text);

// The executable mappings of the process the token names, with the pages it wrote in them. Nothing
// when that process has gone, when its ID names another process now, when its smaps cannot be
// read (a process that is not dumpable shows it only to processes with ptrace rights over it,
// CAP_SYS_PTRACE) or when it lists more mappings than kMaxCodeMappingListEntries: reading stops
// there.
std::optional<std::vector<CodeMapping>> processCodeMappings(const audit_token_t& token);

}  // namespace platform
