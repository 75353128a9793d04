// Reading property lists of growing size: one text of `&amp;` entities and one in the OpenStep
// format, against the floor of one plain XML text of the same size. Bytes per second that stay
// level as the size grows show the readers are linear.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/foundation/property_list.h"

namespace {

using platform::NSPropertyListSerialization;

std::string xmlText(std::int64_t units, const std::string& unit) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><string>";
  for (std::int64_t k = 0; k < units; ++k) text += unit;
  return text + "</string></plist>\n";
}

// An OpenStep array of small job dictionaries, about `bytes` long.
std::string openStepJobs(std::int64_t bytes) {
  std::string text = "(";
  while (static_cast<std::int64_t>(text.size()) < bytes) {
    text += "{ Label = com.example.job; ProgramArguments = ( \"/usr/bin/tool\", \"-d\" ); },\n";
  }
  return text + ")";
}

void read(benchmark::State& state, const std::string& bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  for (auto _ : state) {
    auto value = NSPropertyListSerialization::propertyListWithData(data, nullptr);
    if (!value) state.SkipWithError("not read");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// The floor: a text without entities, the same number of bytes.
void BM_ReadXMLPlainText(benchmark::State& state) { read(state, xmlText(state.range(0), "aaaaa")); }
BENCHMARK(BM_ReadXMLPlainText)->RangeMultiplier(4)->Range(12500, 200000)->Unit(benchmark::kMillisecond);

void BM_ReadXMLEntities(benchmark::State& state) { read(state, xmlText(state.range(0), "&amp;")); }
BENCHMARK(BM_ReadXMLEntities)->RangeMultiplier(4)->Range(12500, 200000)->Unit(benchmark::kMillisecond);

void BM_ReadOpenStepJobs(benchmark::State& state) {
  read(state, openStepJobs(5 * state.range(0)));
}
BENCHMARK(BM_ReadOpenStepJobs)->RangeMultiplier(4)->Range(12500, 200000)->Unit(benchmark::kMillisecond);

}  // namespace
