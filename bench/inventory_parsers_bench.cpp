// Throughput of the tool-output parsers against the floor of merely finding the lines, and the
// cost of one tool run through the command runner.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "inventory/command_runner.h"
#include "inventory/netstat_listening_socket.h"

namespace {

using velk::inventory::parseNetstatListeners;

constexpr std::size_t kOutputBytes = 4 * 1024 * 1024;

// A `netstat -anvl -p tcp` output of recent releases, about 25,000 rows: mostly connected
// sockets, with listeners of several address forms and process names with spaces among them.
const std::string& netstatOutput() {
  static const std::string output = [] {
    std::string text =
        "Active Internet connections (including servers)\n"
        "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)          "
        "rxbytes      txbytes  rhiwat  shiwat    process:pid    state    options           "
        "gencnt    flags   flags1 usscnt rtncnt fltrs\n";
    const char* const processes[] = {"Google Chrome He", "mDNSResponder", "launchd",
                                     "Code Helper (Plugin)", "rapportd", "sshd"};
    for (unsigned row = 0; text.size() < kOutputBytes; ++row) {
      const unsigned kind = row % 8;
      std::string local;
      std::string state = "ESTABLISHED";
      std::string protocol = "tcp4";
      if (kind == 0) {
        local = "*." + std::to_string(1024 + row % 60000);
        state = "LISTEN";
        protocol = "tcp46";
      } else if (kind == 1) {
        local = "fe80::aede:48ff:fe00:" + std::to_string(1000 + row % 9000) + "%en0." +
                std::to_string(1 + row % 65535);
        state = "LISTEN";
        protocol = "tcp6";
      } else {
        local = "192.168." + std::to_string(row % 256) + "." + std::to_string(row % 200) + "." +
                std::to_string(49152 + row % 16000);
      }
      text += protocol + "   0   0  " + local + "  17.57.146." + std::to_string(row % 256) +
              ".443  " + state + "  " + std::to_string(row * 37 % 1000000) + "  " +
              std::to_string(row * 11 % 100000) + "  131072  131072  " + processes[row % 6] + ":" +
              std::to_string(100 + row % 30000) + "  00102 00000000 " +
              std::to_string(100000 + row) + " 00000080 00000800  1  0 000001\n";
    }
    return text;
  }();
  return output;
}

void BM_ParseNetstatListeners(benchmark::State& state) {
  const std::string& output = netstatOutput();
  std::size_t listeners = 0;
  for (auto _ : state) {
    const auto result = parseNetstatListeners(output);
    listeners = result ? result->size() : 0;
    benchmark::DoNotOptimize(listeners);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
  state.counters["listeners"] = static_cast<double>(listeners);
}
BENCHMARK(BM_ParseNetstatListeners)->Unit(benchmark::kMillisecond);

// The floor: counting line feeds with memchr over the same buffer.
void BM_MemchrLineCount(benchmark::State& state) {
  const std::string& output = netstatOutput();
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    const char* p = output.data();
    const char* const end = p + output.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
      ++lines;
      ++p;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_MemchrLineCount)->Unit(benchmark::kMillisecond);

// Launches per second (items_per_second): spawn, read to end of file, reap, decode.
void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    const velk::inventory::CommandResult result = velk::inventory::runCommand("/bin/true", {});
    if (!result.output) state.SkipWithError("/bin/true did not run");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
