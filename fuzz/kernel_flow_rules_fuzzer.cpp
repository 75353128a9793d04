// The output of iptables-nft-save, which the kernel flow source reads to find the rules a killed
// filter left: any text. What the scan finds must turn into restore input of whole lines that
// name only the chain's own jumps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "platform/system/kernel_flow_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::KernelFlowRuleSet rules{"velk", 20000, 0x7e1c0001};
  const platform::SavedRules saved = platform::scanSavedRules(text, rules.chain);
  for (const platform::SavedChain* chain : {&saved.mangle, &saved.filter}) {
    for (const std::string& from : chain->jumpsFrom) {
      velk::fuzz::check(!from.empty() && from.find_first_of(" \n") == std::string::npos,
                        "a jump comes from one chain name");
    }
  }
  const std::string install = platform::installRulesText(rules, platform::IpFamily::kIpv4, saved);
  const std::string remove = platform::removeRulesText(rules, saved);
  for (const std::string* restore : {&install, &remove}) {
    velk::fuzz::check(restore->empty() || restore->ends_with("COMMIT\n"), "whole tables");
  }
  return 0;
}
