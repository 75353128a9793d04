#include "platform/security/embedded_signature.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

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
  for (const CodeDirectory& d : {sample(), bare}) {
    EXPECT_EQ(decodeCodeDirectory(encodeCodeDirectory(d)), d);
  }
}

TEST(CodeDirectoryTest, RejectsMalformedBytes) {
  const auto good = encodeCodeDirectory(sample());
  const auto mutate = [&](auto change) {
    auto bytes = good;
    change(bytes);
    return bytes;
  };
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
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeCodeDirectory(c.bytes).has_value()) << c.what;
  }
}

TEST(SignatureFooterTest, BoundsTheDeclaredLengths) {
  const std::uint64_t fileSize = 10000;
  const auto parse = [&](std::uint32_t directory, std::uint32_t cms, std::uint64_t size) {
    const auto footer = encodeSignatureFooter(directory, cms);
    return parseSignatureFooter(footer, size);
  };
  const auto ok = parse(100, 200, fileSize);
  EXPECT_EQ(ok.status, errSecSuccess);
  EXPECT_EQ(ok.layout.programSize, fileSize - 100 - 200 - kSignatureFooterSize);
  // Exactly the whole file: zero program bytes is still a layout.
  EXPECT_EQ(parse(100, 200, 316).layout.programSize, 0u);
  EXPECT_EQ(parse(100, 200, 315).status, errSecCSSignatureInvalid);
  EXPECT_EQ(parse(kMaxCodeDirectorySize + 1, 0, 1ull << 40).status, errSecCSSignatureInvalid);
  EXPECT_EQ(parse(100, kMaxCmsSignatureSize + 1, 1ull << 40).status, errSecCSSignatureInvalid);
  EXPECT_EQ(parse(0xFFFFFFFF, 0xFFFFFFFF, ~0ull).status, errSecCSSignatureInvalid);
}

}  // namespace
}  // namespace platform
