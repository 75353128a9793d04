// A file's embedded signature as velk-inventory and velk-filter read it from executables a local
// user may write: the footer, the code directory, the CMS signature over it (verified and merely
// recorded) and the entitlements property list inside; and the search velk-codesign makes for a
// signature that bytes were appended to.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/support/fuzz_support.h"
#include "platform/foundation/property_list.h"
#include "platform/security/cms_signature.h"
#include "platform/security/embedded_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::fuzz::quietLog();
  const std::span<const std::uint8_t> file(data, size);
  const std::size_t tail = size < platform::kSignatureFooterSize ? size : platform::kSignatureFooterSize;
  (void)platform::parseSignatureFooter(file.last(tail), size);
  (void)platform::decodeCodeDirectory(file);

  const platform::UniqueFd fd = velk::fuzz::memoryFile(file);
  const auto programSize = platform::programSizeOf(fd.get());
  (void)platform::bytesAppendedAfterSignature(fd.get());
  const platform::EmbeddedSignatureResult read =
      platform::readEmbeddedSignature(fd.get(), platform::ProgramHash::compute);
  if (read.status != platform::errSecSuccess) return 0;
  velk::fuzz::check(programSize == read.signature.layout.programSize,
                    "a readable signature and the program size agree");
  const platform::EmbeddedSignature& signature = read.signature;
  velk::fuzz::check(platform::decodeCodeDirectory(signature.codeDirectoryBytes) ==
                        signature.codeDirectory,
                    "the code directory decodes as read");
  if (!signature.codeDirectory.entitlements.empty()) {
    (void)platform::NSPropertyListSerialization::propertyListWithData(
        signature.codeDirectory.entitlements, nullptr);
  }
  if (!signature.cms.empty()) {
    const platform::CmsReading cms = platform::cmsRead(signature.cms, signature.codeDirectoryBytes);
    if (cms.signer) (void)platform::subjectOrganizationalUnit(cms.signer->leaf.get());
  }
  return 0;
}
