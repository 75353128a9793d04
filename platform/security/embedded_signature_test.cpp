/*
 * Tests the embedded-signature codec in three parts. A code directory must survive encoding and
 * decoding with and without its optional parts, and every malformed byte string must decode to
 * nothing. The footer parser must accept lengths that fit the file and refuse any that do not.
 * bytesAppendedAfterSignature must count only what follows the last well-formed trailer of a file
 * held in memory. Each case carries a label that is printed when it fails.
 */
#include "platform/security/embedded_signature.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/foundation/unique_fd.h"

namespace platform {
namespace {

// A code directory with every optional part filled, so the round trip and each mutation start from
// all fields set.
CodeDirectory sample() {
  CodeDirectory d;
  d.identifier = "velk-app";
  d.platformIdentifier = 7;
  d.entitlements = {'<', 'p', '/', '>'};
  d.codeLimit = 123456;
  d.codeHash.fill(0xAB);
  return d;
}

TEST(CodeDirectoryTest, RoundTripsWithAndWithoutOptionalParts) {
  CodeDirectory bare = sample();
  bare.platformIdentifier.reset();
  bare.entitlements.clear();
  // The full sample and the bare one, which has no platform identifier and no entitlements, must
  // both come back equal. So a missing optional part must be encoded apart from an empty or zero
  // one.
  for (const CodeDirectory& d : {sample(), bare}) {
    EXPECT_EQ(decodeCodeDirectory(encodeCodeDirectory(d)), d);
  }
}

TEST(CodeDirectoryTest, RejectsMalformedBytes) {
  const auto good = encodeCodeDirectory(sample());
  // Each mutation works on its own copy of the good encoding, so the cases stay independent of one
  // another.
  const auto mutate = [&](auto change) {
    auto bytes = good;
    change(bytes);
    return bytes;
  };
  // The test takes offset 52 (4 + 4 + 4 + 8 + 32) as the place of the identifier's length; the NUL
  // case below writes four bytes further on, inside the identifier itself.
  const std::size_t identifierLengthAt = 4 + 4 + 4 + 8 + 32;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated by one byte", mutate([](auto& b) { b.pop_back(); })},
      {"trailing byte", mutate([](auto& b) { b.push_back(0); })},
      {"unknown flag", mutate([](auto& b) { b[7] |= 0x02; })},
      {"identifier length past the end", mutate([&](auto& b) { b[identifierLengthAt] = 0x7F; })},
      {"empty identifier", mutate([&](auto& b) {
         CodeDirectory d = sample();
         d.identifier.clear();
         b = encodeCodeDirectory(d);
       })},
      {"NUL in the identifier", mutate([&](auto& b) { b[identifierLengthAt + 4] = 0; })},
  };
  // Every case must be refused outright rather than decoded into a partly filled directory.
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeCodeDirectory(c.bytes).has_value()) << c.what;
  }
}

TEST(SignatureFooterTest, BoundsTheDeclaredLengths) {
  const std::uint64_t fileSize = 10000;
  // Encodes a footer for the two lengths and parses it against a file of the given size.
  const auto parse = [&](std::uint32_t directory, std::uint32_t cms, std::uint64_t size) {
    const auto footer = encodeSignatureFooter(directory, cms);
    return parseSignatureFooter(footer, size);
  };
  const auto ok = parse(100, 200, fileSize);
  EXPECT_EQ(ok.status, errSecSuccess);
  // With 100 and 200 declared in a 10000-byte file, the program is 10000 - 300 -
  // kSignatureFooterSize bytes.
  EXPECT_EQ(ok.layout.programSize, fileSize - 100 - 200 - kSignatureFooterSize);
  // Exactly the whole file: zero program bytes is still a layout.
  EXPECT_EQ(parse(100, 200, 316).layout.programSize, 0u);
  // One byte short of 316 leaves no room for the footer and both parts, so the layout is refused
  // rather than given a negative program size.
  EXPECT_EQ(parse(100, 200, 315).status, errSecCSSignatureInvalid);
  // A length over its cap is refused even in a file of 2^40 bytes, where it would fit.
  EXPECT_EQ(parse(kMaxCodeDirectorySize + 1, 0, 1ull << 40).status, errSecCSSignatureInvalid);
  EXPECT_EQ(parse(100, kMaxCmsSignatureSize + 1, 1ull << 40).status, errSecCSSignatureInvalid);
  // The largest lengths against the largest file size: each length is over its cap, so no file
  // size can make them acceptable.
  EXPECT_EQ(parse(0xFFFFFFFF, 0xFFFFFFFF, ~0ull).status, errSecCSSignatureInvalid);
}

// A file in memory holding `bytes`.
UniqueFd memoryFile(std::string_view bytes) {
  // MFD_CLOEXEC keeps the descriptor out of spawned children, and the write must land whole before
  // the descriptor is read.
  UniqueFd fd(memfd_create("signed", MFD_CLOEXEC));
  EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST(BytesAppendedAfterSignatureTest, CountsTheBytesAfterTheLastWellFormedTrailer) {
  const std::vector<std::uint8_t> directory = encodeCodeDirectory(sample());
  const auto footer = encodeSignatureFooter(static_cast<std::uint32_t>(directory.size()), 0);
  const std::string signedFile = std::string(1000, 'p') +
                                 std::string(directory.begin(), directory.end()) +
                                 std::string(footer.begin(), footer.end());
  // Sixteen bytes shaped like a footer but standing over no code directory.
  const std::string fakeFooter("VELKSIG1\x00\x00\x01\x00\x00\x00\x00\x00", 16);
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::uint64_t> appended;
  };
  std::vector<Case> cases = {
      {"signed, nothing appended", signedFile, std::nullopt},
      {"one byte appended", signedFile + "x", 1},
      {"a footer over no code directory appended as well", signedFile + "ab" + fakeFooter + "c",
       2 + fakeFooter.size() + 1},
      {"not signed, the magic inside", std::string(500, 'p') + fakeFooter + "tail", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Appended runs around the 64 KiB read window, so that the footer crosses a window's edge.
  for (const std::size_t size : {65519, 65520, 65521, 65524, 65528, 65532, 65536, 200000}) {
    // Each run must be counted exactly, whichever window edge the real footer falls across.
    cases.push_back({"a long run appended", signedFile + std::string(size, 'z'), size});
  }
  for (const Case& c : cases) {
    const UniqueFd fd = memoryFile(c.file);
    // The file size is printed with the label, so the failing window case can be told apart.
    EXPECT_EQ(bytesAppendedAfterSignature(fd.get()), c.appended) << c.what << ", " << c.file.size();
  }
}

}  // namespace
}  // namespace platform
