// Reading property lists of growing size: one text of `&amp;` entities, an array of jobs in the
// OpenStep format, and a binary array of texts, against the floor of one plain XML text of the
// same size. Bytes per second that stay level as the size grows show the readers are linear.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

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

// A binary array of `elements` short texts, about 17 bytes per element.
std::string binaryTexts(std::int64_t elements) {
  using platform::PropertyList;
  PropertyList::Array texts;
  for (std::int64_t k = 0; k < elements; ++k) {
    texts.push_back(PropertyList::string("text" + std::to_string(1000000 + k)));
  }
  const auto bytes = NSPropertyListSerialization::dataWithPropertyList(
      PropertyList::array(std::move(texts)), platform::NSPropertyListBinaryFormat_v1_0, nullptr);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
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

void BM_ReadBinaryArray(benchmark::State& state) {
  read(state, binaryTexts(state.range(0) * 5 / 17));
}
BENCHMARK(BM_ReadBinaryArray)->RangeMultiplier(4)->Range(12500, 200000)->Unit(benchmark::kMillisecond);

}  // namespace
