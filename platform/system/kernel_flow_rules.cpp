/*
 * Builds the iptables-nft text that adds or removes this program's queue and reject chains, and
 * runs the save and restore tools to apply it. kernelFlowRuleSet derives the chain name, queue
 * number and drop mark from one hash of the bundle identifier. Each change first runs the save
 * tool with counters, and scanSavedRules reduces that output to what already exists of the chain
 * in mangle and filter. installRulesText or removeRulesText turns that into --noflush restore
 * input. The tool runner is injected; runTool is the default, feeding input and collecting output
 * through memory files.
 */
#include "platform/system/kernel_flow_rules.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/foundation/ns_file_handle.h"
#include "platform/foundation/ns_task.h"
#include "platform/foundation/unique_fd.h"

namespace platform {
namespace {

// The hashed fallback name fills this limit exactly: 19 prefix characters, one dash and eight hex
// digits.
constexpr std::size_t kMaxChainName = 28;
// iptables-save of a large host firewall is long; beyond this the output is not believed.
constexpr std::size_t kMaxToolOutput = 64 * 1024 * 1024;
// Caps the jump lines recorded per table, so a save output with very many such lines cannot grow
// the list without bound.
constexpr std::size_t kMaxJumps = 256;

// 32-bit FNV-1a over the identifier's bytes; the chain suffix, queue number and drop mark all come
// from this one value, so an identifier always yields the same rule set.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

// The characters a chain name may keep as is; in the hashed form any other character becomes '_'.
bool isChainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Eight lowercase hex digits with leading zeros; nine bytes leave room for the terminator, so 0x2a
// gives "0000002a".
std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string markText(std::uint32_t mark) { return "0x" + hex8(mark); }

// The built-in chains of the two tables we touch: a chain named like one of them cannot be ours.
constexpr std::array<std::string_view, 10> kReservedNames = {
    "INPUT", "OUTPUT", "FORWARD", "PREROUTING", "POSTROUTING",
    "ACCEPT", "DROP",  "QUEUE",   "RETURN",     "REJECT"};

// Returns the text up to the next newline and advances `text` past it; a last line without a
// newline takes the rest, which empties `text` and ends the scan loop.
std::string_view nextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// "[123:456] rest" -> 123 and "rest"; a line without counters counts 0.
std::uint64_t takeCounters(std::string_view& line) {
  // A line without a leading '[' and a "] " is returned whole with 0 packets.
  if (line.empty() || line.front() != '[') return 0;
  const std::size_t close = line.find("] ");
  if (close == std::string_view::npos) return 0;
  std::uint64_t packets = 0;
  // Only the packet count is parsed; from_chars stops at ':' and leaves packets at 0 on a
  // malformed number. For "[123:456] -A X" this gives 123, and the line becomes "-A X".
  std::from_chars(line.data() + 1, line.data() + close, packets);
  line.remove_prefix(close + 2);
  return packets;
}

// One -D per recorded jump, so a jump present twice is deleted twice.
void appendJumpRemovals(std::string& text, const SavedChain& saved, const std::string& chain) {
  for (const std::string& from : saved.jumpsFrom) text += "-D " + from + " -j " + chain + "\n";
}

}  // namespace

KernelFlowRuleSet kernelFlowRuleSet(std::string_view bundleIdentifier) {
  const std::uint32_t hash = fnv1a(bundleIdentifier);
  KernelFlowRuleSet rules;
  // A name starting with '-' or '!' would read to iptables as an option or a negation, so such
  // identifiers are never used as is.
  bool usable = !bundleIdentifier.empty() && bundleIdentifier.size() <= kMaxChainName &&
                bundleIdentifier.front() != '-' && bundleIdentifier.front() != '!';
  for (const char c : bundleIdentifier) usable = usable && isChainCharacter(c);
  // A built-in chain or target name would make "-j NAME" hit the built-in, so it is refused as
  // well.
  for (const std::string_view reserved : kReservedNames) usable = usable && bundleIdentifier != reserved;
  if (usable) {
    rules.chain = std::string(bundleIdentifier);
  } else {
    std::string prefix;
    // substr clamps to the size, so a short identifier keeps every character; an empty identifier
    // gives an empty prefix and a name that is just the 8 hex digits.
    for (const char c : bundleIdentifier.substr(0, kMaxChainName - 9)) {
      prefix.push_back(isChainCharacter(c) ? c : '_');
    }
    if (!prefix.empty() && (prefix.front() == '-' || prefix.front() == '!')) prefix.front() = '_';
    rules.chain = prefix + (prefix.empty() ? "" : "-") + hex8(hash);
  }
  // Queues 16384-32767: clear of the low numbers people pick by hand.
  rules.queueNumber = static_cast<std::uint16_t>(0x4000 | (hash & 0x3fff));
  // Example: hash 0x12345678 gives queue 0x4000 | 0x1678 = 22136 and mark 0x7e1c1234. The queue
  // takes the low 14 bits, and the mark's low half takes the high 16.
  rules.dropMark = 0x7e1c0000u | (hash >> 16);
  return rules;
}

// The current table follows each "*name" header; only mangle and filter are scanned, and any other
// table header stops the scan until the next header.
SavedRules scanSavedRules(std::string_view saveOutput, std::string_view chain) {
  SavedRules saved;
  SavedChain* table = nullptr;
  // The trailing space in the declaration and own-rule patterns keeps a chain whose name only
  // starts with ours, such as CHAIN2, from matching.
  const std::string declaration = ":" + std::string(chain) + " ";
  const std::string ownRule = "-A " + std::string(chain) + " ";
  const std::string jumpSuffix = " -j " + std::string(chain);
  while (!saveOutput.empty()) {
    std::string_view line = nextLine(saveOutput);
    if (line.starts_with('*')) {
      const std::string_view name = line.substr(1);
      table = name == "mangle" ? &saved.mangle : name == "filter" ? &saved.filter : nullptr;
      continue;
    }
    if (table == nullptr) continue;
    if (line.starts_with(declaration)) {
      table->exists = true;
      continue;
    }
    // save -c prefixes each rule with counters, so they are stripped before the prefix checks.
    const std::uint64_t packets = takeCounters(line);
    if (line.starts_with(ownRule)) {
      // Rules of our chain without an NFQUEUE target add nothing to the count.
      if (line.find(" -j NFQUEUE") != std::string_view::npos) table->queuedPackets += packets;
      continue;
    }
    // "-A FROM -j CHAIN" exactly: a jump into the chain (ours, or a person's plain copy of it).
    if (line.starts_with("-A ") && line.ends_with(jumpSuffix) && table->jumpsFrom.size() < kMaxJumps) {
      // Example: "-A OUTPUT -j CHAIN" yields "OUTPUT". A rule with extra matches leaves a space in
      // `from` and is not taken, so only bare jumps are ever deleted.
      const std::string_view from = line.substr(3, line.size() - 3 - jumpSuffix.size());
      if (!from.empty() && from.find(' ') == std::string_view::npos) {
        table->jumpsFrom.emplace_back(from);
      }
    }
  }
  return saved;
}

std::string installRulesText(const KernelFlowRuleSet& rules, IpFamily family,
                             const SavedRules& current) {
  const std::string& chain = rules.chain;
  // Only the TCP SYN and UDP rules get this suffix, so packets of established flows are never
  // queued.
  const std::string queue =
      " -m conntrack --ctstate NEW -j NFQUEUE --queue-num " + std::to_string(rules.queueNumber) +
      " --queue-bypass\n";
  const std::string mark = " -m mark --mark " + markText(rules.dropMark);
  // REJECT names its ICMP types per family, so the IPv6 text must use the icmp6 form.
  const std::string unreachable =
      family == IpFamily::kIpv4 ? "icmp-port-unreachable" : "icmp6-port-unreachable";
  std::string text = "*mangle\n:" + chain + " - [0:0]\n";
  text += "-A " + chain + " -p tcp --syn" + queue;
  text += "-A " + chain + " -p udp" + queue;
  // The recorded jumps are deleted before the new ones are added in the same commit; otherwise a
  // -D could remove the jump just added and leave an old one.
  appendJumpRemovals(text, current.mangle, chain);
  text += "-A OUTPUT -j " + chain + "\n-A INPUT -j " + chain + "\nCOMMIT\n";
  text += "*filter\n:" + chain + " - [0:0]\n";
  text += "-A " + chain + " -p tcp" + mark + " -j REJECT --reject-with tcp-reset\n";
  text += "-A " + chain + " -p udp" + mark + " -j REJECT --reject-with " + unreachable + "\n";
  // Catches marked packets of other protocols, which the two REJECT rules do not match.
  text += "-A " + chain + mark + " -j DROP\n";
  appendJumpRemovals(text, current.filter, chain);
  // Filter jumps are inserted at position 1, so they run before the host's rules; mangle jumps are
  // appended, so they run last.
  text += "-I OUTPUT 1 -j " + chain + "\n-I INPUT 1 -j " + chain + "\nCOMMIT\n";
  return text;
}

// A table is written only when the chain or a jump to it was seen. Jumps are deleted before -F and
// -X because a chain that is still referenced cannot be deleted. An empty result tells remove
// there is nothing to do.
std::string removeRulesText(const KernelFlowRuleSet& rules, const SavedRules& current) {
  std::string text;
  const auto table = [&](const char* name, const SavedChain& saved) {
    if (!saved.exists && saved.jumpsFrom.empty()) return;
    text += std::string("*") + name + "\n";
    appendJumpRemovals(text, saved, rules.chain);
    if (saved.exists) text += "-F " + rules.chain + "\n-X " + rules.chain + "\n";
    text += "COMMIT\n";
  };
  table("mangle", current.mangle);
  table("filter", current.filter);
  return text;
}

namespace {

// Short writes loop, EINTR retries, and any other failure returns an invalid handle. The final
// rewind lets the child read from the start.
UniqueFd memoryFileWith(std::string_view contents) {
  UniqueFd file(::memfd_create("velk-rules", MFD_CLOEXEC));
  if (!file.valid()) return file;
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t written = ::write(file.get(), contents.data() + done, contents.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return UniqueFd();
    }
    done += static_cast<std::size_t>(written);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return file;
}

// Rewinds first because the child's writes through the duplicated descriptor moved the shared
// offset to the end. Gives nothing on a read error, or once the text would pass kMaxToolOutput.
std::optional<std::string> readAll(const UniqueFd& file) {
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return text;
    if (text.size() + static_cast<std::size_t>(got) > kMaxToolOutput) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Tries /usr/sbin, then /sbin. When neither path is executable the /usr/sbin path is still
// returned, so the launch fails and its message names that path.
std::string toolPath(const char* name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/"}) {
    const std::string path = std::string(folder) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string("/usr/sbin/") + name;
}

// Failure messages carry only the tool's first error line, cut to 300 characters.
std::string firstLine(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.size() > 300 ? line.substr(0, 300) : line;
}

}  // namespace

// All three streams are memory files rather than pipes, so the tool can write any amount without
// this side reading while it runs; output is read only after exit.
KernelFlowRules::ToolOutcome KernelFlowRules::runTool(const std::string& path,
                                                      const std::vector<std::string>& arguments,
                                                      std::string_view input) {
  ToolOutcome outcome;
  UniqueFd in = memoryFileWith(input);
  UniqueFd out(::memfd_create("velk-rules-out", MFD_CLOEXEC));
  UniqueFd err(::memfd_create("velk-rules-err", MFD_CLOEXEC));
  if (!in.valid() || !out.valid() || !err.valid()) {
    outcome.errors = std::strerror(errno);
    return outcome;
  }
  // The duplicates go to the child's handles, while `out` and `err` stay open here to read back
  // afterwards.
  const int outFd = ::dup(out.get());
  const int errFd = ::dup(err.get());
  NSTask task;
  task.setExecutableURL(NSURL::fileURLWithPath(path));
  task.setArguments(arguments);
  // A fixed environment: the tools must not pick up a caller's settings.
  task.setEnvironment({{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}});
  task.setStandardInput(std::make_shared<NSFileHandle>(std::move(in)));
  task.setStandardOutput(std::make_shared<NSFileHandle>(UniqueFd(outFd)));
  task.setStandardError(std::make_shared<NSFileHandle>(UniqueFd(errFd)));
  NSError error;
  if (!task.launchAndReturnError(&error)) {
    outcome.errors = path + ": " + error.localizedDescription;
    return outcome;
  }
  task.waitUntilExit();
  // A tool ended by a signal leaves status at -1, which save and restore both treat as failure.
  if (task.terminationReason() == NSTaskTerminationReasonExit) outcome.status = task.terminationStatus();
  // An unreadable or oversized stream counts as empty text.
  outcome.output = readAll(out).value_or("");
  outcome.errors = readAll(err).value_or("");
  return outcome;
}

KernelFlowRules::KernelFlowRules(KernelFlowRuleSet rules, ToolRunner runner)
    : rules_(std::move(rules)), runner_(std::move(runner)) {}

std::optional<SavedRules> KernelFlowRules::save(IpFamily family, std::string* failure) {
  const std::string path =
      toolPath(family == IpFamily::kIpv4 ? "iptables-nft-save" : "ip6tables-nft-save");
  // -c adds the per-rule counters that takeCounters reads for queuedPackets.
  const ToolOutcome outcome = runner_(path, {"-c"}, "");
  if (outcome.status != 0) {
    if (failure) *failure = path + " failed: " + firstLine(outcome.errors);
    return std::nullopt;
  }
  return scanSavedRules(outcome.output, rules_.chain);
}

std::optional<std::string> KernelFlowRules::restore(IpFamily family, const std::string& text) {
  const std::string path =
      toolPath(family == IpFamily::kIpv4 ? "iptables-nft-restore" : "ip6tables-nft-restore");
  // --noflush keeps every other rule of the tables; only the given lines are applied.
  const ToolOutcome outcome = runner_(path, {"--noflush"}, text);
  if (outcome.status == 0) return std::nullopt;
  return path + " failed: " + firstLine(outcome.errors);
}

// Each family is saved, then restored, in turn. An IPv4 failure returns before IPv6 is tried. An
// IPv6 failure also runs remove, which clears both families, to take the IPv4 rules back out.
std::optional<std::string> KernelFlowRules::install() {
  for (const IpFamily family : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    std::string failure;
    const auto current = save(family, &failure);
    std::optional<std::string> refused =
        current ? restore(family, installRulesText(rules_, family, *current)) : failure;
    if (refused) {
      if (family == IpFamily::kIpv6) remove();
      return refused;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> KernelFlowRules::remove(std::string* failure) {
  // Starts at zero and becomes nothing once any family's save fails, so a sum is given only when
  // both families were read.
  std::optional<std::uint64_t> queued = 0;
  for (const IpFamily family : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    std::string why;
    const auto current = save(family, &why);
    if (!current) {
      queued.reset();
      // Only the first failure is kept, and only if the caller's string starts out empty.
      if (failure && failure->empty()) *failure = why;
      continue;
    }
    // The counters are taken from the save made before removal, since the restore deletes the
    // rules that held them.
    if (queued) *queued += current->mangle.queuedPackets;
    const std::string text = removeRulesText(rules_, *current);
    if (text.empty()) continue;
    if (auto refused = restore(family, text); refused && failure && failure->empty()) {
      *failure = *refused;
    }
  }
  return queued;
}

}  // namespace platform
