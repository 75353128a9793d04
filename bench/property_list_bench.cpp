// Reading property lists.
//
// Linearity: one text of `&amp;` entities, an array of jobs in the OpenStep format and a binary
// array of texts, against the floor of one plain XML text of the same size. Bytes per second that
// stay level as the size grows show the readers are linear.
//
// Worst cases: files of at most 1 MiB (the launch-item reader's cap) shaped to cost the most to
// read: a binary list at the bound of uses of one shared object, one of many small distinct
// objects, ones whose dictionaries repeat long shared keys, one of overlapping dictionaries
// (the most memory found so far), and the densest OpenStep and XML texts. Each reports
// - peak_heap_MB: the most heap one read holds at once (this program counts every operator new
//   and delete);
// - peak_rss_MB: the process's peak resident memory during the benchmark, input, program and
//   all;
// - x_floor: the median time of one read over that of reading a plain 1 MiB XML text, measured
//   in the same run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/property_list.h"

namespace {

// ---- heap accounting for this program.

std::atomic<std::int64_t> gLiveHeap{0};
std::atomic<std::int64_t> gPeakHeap{0};

void countAllocation(void* p) {
  const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
  const std::int64_t live = gLiveHeap.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = gPeakHeap.load(std::memory_order_relaxed);
  while (live > peak && !gPeakHeap.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  countAllocation(p);
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  gLiveHeap.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)),
                      std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using platform::NSPropertyListSerialization;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCap = 1 << 20;  // the launch-item reader's cap

std::span<const std::uint8_t> spanOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- linearity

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
  for (auto _ : state) {
    auto value = NSPropertyListSerialization::propertyListWithData(spanOf(bytes), nullptr);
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

// ---- worst cases of at most 1 MiB

void appendBigEndian(std::string& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(value >> shift));
  }
}

// A binary property list written object by object, object 0 on top.
class BinaryList {
 public:
  BinaryList(int referenceSize, int offsetSize)
      : referenceSize_(referenceSize), offsetSize_(offsetSize) {}

  // Starts the next object: `kind` (the marker's high nibble) with `count`.
  std::uint64_t begin(std::uint8_t kind, std::uint64_t count) {
    offsets_.push_back(bytes_.size());
    if (count < 15) {
      bytes_.push_back(static_cast<char>(kind << 4 | count));
    } else {
      bytes_.push_back(static_cast<char>(kind << 4 | 0xF));
      bytes_.push_back('\x13');
      appendBigEndian(bytes_, count, 8);
    }
    return offsets_.size() - 1;
  }
  void reference(std::uint64_t index) { appendBigEndian(bytes_, index, referenceSize_); }
  std::uint64_t text(const std::string& ascii) {
    const std::uint64_t index = begin(0x5, ascii.size());
    bytes_ += ascii;
    return index;
  }
  std::string finish() {
    std::string out = bytes_;
    const std::uint64_t table = out.size();
    for (const std::uint64_t offset : offsets_) appendBigEndian(out, offset, offsetSize_);
    out.append(6, '\0');
    out.push_back(static_cast<char>(offsetSize_));
    out.push_back(static_cast<char>(referenceSize_));
    appendBigEndian(out, offsets_.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, table, 8);
    return out;
  }

 private:
  int referenceSize_;
  int offsetSize_;
  std::string bytes_ = "bplist00";
  std::vector<std::uint64_t> offsets_;
};

// An array of as many uses of one `true` as the object bound allows: a million objects from
// one-byte references.
std::string usesOfOneObject() {
  BinaryList list(1, 3);
  const std::uint64_t uses = std::min<std::uint64_t>(NSPropertyListSerialization::kMaxObjects - 1,
                                                     kCap - 100);
  list.begin(0xA, uses);
  for (std::uint64_t k = 0; k < uses; ++k) list.reference(1);
  list.begin(0x0, 0x9);
  return list.finish();
}

// An array of distinct dictionaries, each of one entry sharing a key and a value: as many
// objects of their own as fit.
std::string distinctSmallDictionaries() {
  constexpr int kWidth = 3;
  constexpr std::uint64_t kEach = 1 + 2 * kWidth + kWidth + kWidth;  // marker, entry, offset, use
  const std::uint64_t count = (kCap - 200) / kEach;
  BinaryList list(kWidth, kWidth);
  list.begin(0xA, count);
  for (std::uint64_t k = 0; k < count; ++k) list.reference(3 + k);
  list.text("Label");
  list.text("x");
  for (std::uint64_t k = 0; k < count; ++k) {
    list.begin(0xD, 1);
    list.reference(1);
    list.reference(2);
  }
  return list.finish();
}

// Dictionaries that each hold every one of a set of distinct keys of `keyLength` bytes (a key
// is copied into every dictionary that uses it), sharing one value: as many entries as fit in
// the file and the bounds.
std::string dictionariesOfLongKeys(std::uint64_t keyLength) {
  using S = NSPropertyListSerialization;
  constexpr int kWidth = 2;  // references: at most 65,536 objects
  const std::uint64_t keyBytes = keyLength + (keyLength < 15 ? 1 : 10) + 3;  // marker, offset
  const std::uint64_t room = kCap - 4096;
  std::uint64_t keys = 1;
  std::uint64_t dictionaries = 0;
  for (std::uint64_t k = 1; k * keyBytes < room && k < 65000; k = k * 11 / 10 + 1) {
    std::uint64_t d = (room - k * keyBytes) / (14 + k * 2 * kWidth);
    d = std::min({d, 65000 - k, S::kMaxTextBytes / (k * (keyLength + 1)),
                  (S::kMaxObjects - 1) / (2 * k + 1)});
    if (k * d > keys * dictionaries) {
      keys = k;
      dictionaries = d;
    }
  }
  BinaryList list(kWidth, 3);
  list.begin(0xA, dictionaries);
  for (std::uint64_t d = 0; d < dictionaries; ++d) list.reference(2 + keys + d);
  list.text("v");
  for (std::uint64_t k = 0; k < keys; ++k) {
    std::string key = std::to_string(k);
    key.insert(0, keyLength - std::min<std::uint64_t>(keyLength, key.size()), 'k');
    list.text(key);
  }
  for (std::uint64_t d = 0; d < dictionaries; ++d) {
    list.begin(0xD, keys);
    for (std::uint64_t k = 0; k < keys; ++k) list.reference(2 + k);
    for (std::uint64_t k = 0; k < keys; ++k) list.reference(1);
  }
  return list.finish();
}

// Dictionaries that overlap: each starts one byte pair after the one before, its references
// being the bytes of the markers that follow it. Every even byte is the marker of a dictionary
// of 14 entries (0xDE); every odd one cycles through 0xD0..0xDE, so that the reference pairs
// (odd, 0xDE) name 15 distinct texts, 14 in a row distinct keys. With two bytes a reference
// and a top array of them all, the tree bound allows 36,157 dictionaries of 29 objects each
// (1,048,554 objects in all), and the text bound keys of 33 bytes: half a million map entries,
// each with its own copy of a key, from about 320 kB.
std::string overlappingDictionaries() {
  using S = NSPropertyListSerialization;
  constexpr std::uint64_t kEntries = 14;
  constexpr std::uint64_t kObjectsEach = 1 + 2 * kEntries;
  const std::uint64_t dictionaries = (S::kMaxObjects - 1) / kObjectsEach;
  const std::uint64_t keyLength = S::kMaxTextBytes / (dictionaries * 2 * kEntries);
  constexpr int kTexts = 15;  // 0xD0..0xDE
  const auto textIndex = [](int t) -> std::uint64_t { return (0xD0u + t) << 8 | 0xDE; };
  const std::uint64_t count = textIndex(kTexts - 1) + 1;

  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets(count, 0);
  // Object 0: the array of the dictionaries, numbered 1 on (far below the texts' numbers).
  offsets[0] = bytes.size();
  bytes.push_back('\xAF');
  bytes.push_back('\x13');
  appendBigEndian(bytes, dictionaries, 8);
  for (std::uint64_t d = 0; d < dictionaries; ++d) appendBigEndian(bytes, 1 + d, 2);
  for (int t = 0; t < kTexts; ++t) {
    offsets[textIndex(t)] = bytes.size();
    bytes.push_back('\x5F');
    bytes.push_back('\x10');
    bytes.push_back(static_cast<char>(keyLength));
    std::string key = "key" + std::to_string(t);
    key.resize(keyLength, 'k');
    bytes += key;
  }
  const std::uint64_t region = bytes.size();
  for (std::uint64_t k = 0; k < 2 * dictionaries + 4 * kEntries; ++k) {
    bytes.push_back(static_cast<char>(k % 2 == 0 ? 0xDE : 0xD0 + (k / 2) % kTexts));
  }
  for (std::uint64_t d = 0; d < dictionaries; ++d) offsets[1 + d] = region + 2 * d;
  for (std::uint64_t& offset : offsets) {
    if (offset == 0) offset = offsets[textIndex(0)];  // numbers nothing refers to
  }
  const std::uint64_t table = bytes.size();
  for (const std::uint64_t offset : offsets) appendBigEndian(bytes, offset, 3);
  bytes.append(6, '\0');
  bytes.push_back('\x03');
  bytes.push_back('\x02');
  appendBigEndian(bytes, count, 8);
  appendBigEndian(bytes, 0, 8);
  appendBigEndian(bytes, table, 8);
  return bytes;
}

// An OpenStep array of one-letter texts: two bytes an object.
std::string openStepLetters() {
  std::string text = "(";
  while (text.size() + 2 < kCap) text += "a,";
  return text + ")";
}

// An OpenStep dictionary of as many distinct short keys as fit.
std::string openStepKeys() {
  std::string text = "{";
  for (std::uint64_t k = 0;; ++k) {
    const std::string entry = std::to_string(k) + "=a;";
    if (text.size() + entry.size() + 1 > kCap) break;
    text += entry;
  }
  return text + "}";
}

// An XML array of empty elements: seven bytes an object.
std::string xmlBooleans() {
  std::string text = "<array>";
  while (text.size() + 7 + 8 < kCap) text += "<true/>";
  return text + "</array>";
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The floor: a plain XML text of 1 MiB, one string without markup inside.
const std::string& floorText() {
  static const std::string text = xmlText(static_cast<std::int64_t>(kCap - 100) / 5, "aaaaa");
  return text;
}

// Seconds one read of `bytes` takes; `ok` is cleared when it does not read.
double timedRead(const std::string& bytes, bool& ok) {
  const double start = nowSeconds();
  {
    auto value = NSPropertyListSerialization::propertyListWithData(spanOf(bytes), nullptr);
    ok = ok && value.has_value();
    benchmark::DoNotOptimize(value);
  }
  return nowSeconds() - start;
}

// The process's peak resident memory restarts from its current size (Linux 4.0 and later), once
// the heap that earlier benchmarks freed is given back.
bool resetPeakResidentMemory() {
  ::malloc_trim(0);
  return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

double peakResidentMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // in kB
  }
  return 0;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The ratio is of medians, the floor's taken just before the benchmark, so that it holds while
// other work on the machine comes and goes.
void readWorstCase(benchmark::State& state, const std::string& bytes) {
  if (bytes.size() > kCap) {
    state.SkipWithError("larger than the cap");
    return;
  }
  bool ok = true;
  std::vector<double> floorTimes;
  for (int k = 0; k < 31; ++k) floorTimes.push_back(timedRead(floorText(), ok));
  const bool peakReset = resetPeakResidentMemory();
  std::vector<double> times;
  std::int64_t peakHeap = 0;
  for (auto _ : state) {
    const std::int64_t base = gLiveHeap.load();
    gPeakHeap.store(base);
    times.push_back(timedRead(bytes, ok));
    peakHeap = std::max(peakHeap, gPeakHeap.load() - base);
  }
  if (!ok) state.SkipWithError("not read");
  state.counters["input_kB"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["peak_heap_MB"] = static_cast<double>(peakHeap) / (1024.0 * 1024.0);
  if (peakReset) state.counters["peak_rss_MB"] = peakResidentMegabytes();
  state.counters["x_floor"] = median(times) / median(floorTimes);
}

void BM_WorstCase_Floor_PlainXMLText(benchmark::State& state) {
  readWorstCase(state, floorText());
}
BENCHMARK(BM_WorstCase_Floor_PlainXMLText)->Unit(benchmark::kMillisecond);

void BM_WorstCase_BinaryUsesOfOneObject(benchmark::State& state) {
  readWorstCase(state, usesOfOneObject());
}
BENCHMARK(BM_WorstCase_BinaryUsesOfOneObject)->Unit(benchmark::kMillisecond);

void BM_WorstCase_BinaryDistinctDictionaries(benchmark::State& state) {
  readWorstCase(state, distinctSmallDictionaries());
}
BENCHMARK(BM_WorstCase_BinaryDistinctDictionaries)->Unit(benchmark::kMillisecond);

void BM_WorstCase_BinaryDictionariesOfLongKeys(benchmark::State& state) {
  readWorstCase(state, dictionariesOfLongKeys(static_cast<std::uint64_t>(state.range(0))));
}
BENCHMARK(BM_WorstCase_BinaryDictionariesOfLongKeys)
    ->ArgName("key_bytes")
    ->Arg(8)
    ->Arg(16)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond);

void BM_WorstCase_BinaryOverlappingDictionaries(benchmark::State& state) {
  readWorstCase(state, overlappingDictionaries());
}
BENCHMARK(BM_WorstCase_BinaryOverlappingDictionaries)->Unit(benchmark::kMillisecond);

void BM_WorstCase_OpenStepLetters(benchmark::State& state) {
  readWorstCase(state, openStepLetters());
}
BENCHMARK(BM_WorstCase_OpenStepLetters)->Unit(benchmark::kMillisecond);

void BM_WorstCase_OpenStepKeys(benchmark::State& state) { readWorstCase(state, openStepKeys()); }
BENCHMARK(BM_WorstCase_OpenStepKeys)->Unit(benchmark::kMillisecond);

void BM_WorstCase_XMLBooleans(benchmark::State& state) { readWorstCase(state, xmlBooleans()); }
BENCHMARK(BM_WorstCase_XMLBooleans)->Unit(benchmark::kMillisecond);

}  // namespace
