#include "platform/security/cms_signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/security/testing/test_pki.h"

namespace platform {
namespace {

// One read gives both what the signature records and whether it verifies; a malformed signature
// is refused without leaving anything allocated (the leak checker of the sanitizer build watches).
TEST(CmsReadTest, RecordsTheSignerAndVerifiesOnce) {
  const testing::TestPki pki;
  const std::vector<std::uint8_t> content(200, 0x42);
  const auto signature = cmsSign(content, pki.teamLeaf());
  ASSERT_TRUE(signature.has_value());

  // The SHA-256 algorithm identifier among the digest algorithms; its last arc changed names a
  // digest nobody knows.
  constexpr std::array<std::uint8_t, 9> kSha256 = {0x60, 0x86, 0x48, 0x01, 0x65,
                                                   0x03, 0x04, 0x02, 0x01};
  auto unknownDigest = *signature;
  const auto at = std::search(unknownDigest.begin(), unknownDigest.end(), kSha256.begin(),
                              kSha256.end());
  ASSERT_NE(at, unknownDigest.end());
  at[kSha256.size() - 1] = 0x7F;
  auto truncated = *signature;
  truncated.resize(truncated.size() / 2);
  auto otherContent = content;
  otherContent[0] ^= 0x01;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> cms;
    std::vector<std::uint8_t> content;
    OSStatus expected;
    bool signerNamed;
  } cases[] = {
      {"intact", *signature, content, errSecSuccess, true},
      {"content changed", *signature, otherContent, errSecCSSignatureFailed, true},
      {"digest algorithm unknown", unknownDigest, content, errSecCSSignatureFailed, true},
      {"truncated", truncated, content, errSecCSSignatureInvalid, false},
      {"not DER at all", std::vector<std::uint8_t>(64, 0x41), content, errSecCSSignatureInvalid,
       false},
  };
  for (const auto& c : cases) {
    const CmsReading read = cmsRead(c.cms, c.content);
    EXPECT_EQ(read.status, c.expected) << c.what;
    ASSERT_EQ(read.signer.has_value(), c.signerNamed) << c.what;
    if (read.signer) {
      EXPECT_EQ(subjectOrganizationalUnit(read.signer->leaf.get()), testing::kTeam) << c.what;
    }
  }
}

}  // namespace
}  // namespace platform
