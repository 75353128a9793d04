// CMS signatures alone, as the code-signing checks read them: the recorded signer, verification
// over the signed content, the signer's team, and a chain check that takes the last carried
// certificate as the anchor so that chain building over hostile certificates runs too.
// Input: the content's length (2 bytes, big-endian), the content, then the CMS signature.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "platform/security/cms_signature.h"

namespace {

void checkSigner(const platform::CmsSigner& signer) {
  (void)platform::subjectOrganizationalUnit(signer.leaf.get());
  if (signer.certificates.empty()) return;
  std::vector<platform::openssl::X509Ptr> anchors;
  anchors.push_back(platform::openssl::share(signer.certificates.back().get()));
  (void)platform::chainsToAnchor(signer, anchors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::fuzz::InputCursor input({data, size});
  const std::size_t high = input.byte();
  const std::size_t contentSize = high << 8 | input.byte();
  const std::span<const std::uint8_t> content = input.take(contentSize);
  const std::span<const std::uint8_t> cms = input.rest();
  const platform::CmsReading read = platform::cmsRead(cms, content);
  velk::fuzz::check(read.status != platform::errSecSuccess || read.signer.has_value(),
                    "a verified signature names its signer");
  if (read.signer) checkSigner(*read.signer);
  return 0;
}
