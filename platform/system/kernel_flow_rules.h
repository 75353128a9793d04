#pragma once

// The kernel rules that send the first packet of every new flow of this machine to a netfilter
// queue, and turn away the packets the filter drops. They live in chains of their own, named
// after the bundle identifier, in the mangle and filter tables of iptables (nftables underneath,
// through iptables-nft), for IPv4 and IPv6:
//
//   mangle CHAIN: TCP SYN and UDP packets of NEW connections -> NFQUEUE, bypassed when no
//                 process reads the queue. Jumped to last from mangle OUTPUT and INPUT, so that
//                 the host's own mangle rules have run, and the queue's accept (which ends the
//                 table for that packet) skips none of them.
//   filter CHAIN: packets carrying the drop mark -> REJECT (TCP reset, ICMP port unreachable),
//                 so that a dropped connect() fails at once. Jumped to first from filter OUTPUT
//                 and INPUT; it matches nothing else.
//
// Nothing else of the host's rules is touched. Installing replaces what a killed filter left.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct KernelFlowRuleSet {
  std::string chain;  // at most 28 characters, as xtables allows
  std::uint16_t queueNumber = 0;
  std::uint32_t dropMark = 0;  // the whole mark of a packet to turn away
};

// The chain is the bundle identifier when it fits and is made of letters, digits, ".", "_" and
// "-" only (not starting with "-"); else a shortened form ending in a hash of the identifier.
// The queue number and the mark come from the same hash.
KernelFlowRuleSet kernelFlowRuleSet(std::string_view bundleIdentifier);

enum class IpFamily { kIpv4, kIpv6 };

// What iptables-save -c shows of one chain, by table.
struct SavedChain {
  bool exists = false;
  // The built-in chains with a rule "-j CHAIN" and nothing else, once per such rule.
  std::vector<std::string> jumpsFrom;
  // Packets the chain's NFQUEUE rules matched (mangle only).
  std::uint64_t queuedPackets = 0;
};
struct SavedRules {
  SavedChain mangle;
  SavedChain filter;
};
// Reads the output of iptables-save -c; bounded by its length, any text accepted.
SavedRules scanSavedRules(std::string_view saveOutput, std::string_view chain);

// The iptables-restore --noflush input that installs the rules, removing the jumps `current`
// shows first so that a killed filter's are not doubled.
std::string installRulesText(const KernelFlowRuleSet& rules, IpFamily family,
                             const SavedRules& current);
// The input that removes what `current` shows; empty when there is nothing.
std::string removeRulesText(const KernelFlowRuleSet& rules, const SavedRules& current);

// Installs and removes the rules through iptables-nft-save and -restore.
class KernelFlowRules {
 public:
  struct ToolOutcome {
    int status = -1;  // exit status; -1 when the tool did not run or was ended by a signal
    std::string output;
    std::string errors;
  };
  // Runs the tool at `path` with `arguments`, `input` on its standard input.
  using ToolRunner = std::function<ToolOutcome(const std::string& path,
                                               const std::vector<std::string>& arguments,
                                               std::string_view input)>;
  static ToolOutcome runTool(const std::string& path, const std::vector<std::string>& arguments,
                             std::string_view input);

  explicit KernelFlowRules(KernelFlowRuleSet rules, ToolRunner runner = runTool);

  const KernelFlowRuleSet& rules() const { return rules_; }

  // Installs the rules for both families; nothing on success, else why not, in words (the
  // tool and what it said). IPv4 and IPv6 are installed one after the other; a failure of the
  // second removes the first.
  std::optional<std::string> install();
  // Removes the rules of both families; the packets their queue rules matched while they were
  // installed (summed), or nothing when they could not be read. Why removal failed, if it did,
  // goes to `failure`.
  std::optional<std::uint64_t> remove(std::string* failure = nullptr);

 private:
  std::optional<SavedRules> save(IpFamily family, std::string* failure);
  std::optional<std::string> restore(IpFamily family, const std::string& text);

  const KernelFlowRuleSet rules_;
  const ToolRunner runner_;
};

}  // namespace platform
