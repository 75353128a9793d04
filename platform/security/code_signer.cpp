/*
 * Signs a file in place. signFile checks the identifier and converts the entitlements to an XML
 * property list. It then hashes the file's program bytes, encodes a code directory, and optionally
 * CMS-signs it with the identity. Finally it writes directory, CMS and footer after the program
 * bytes and syncs to disk. Without an identity the CMS part stays empty and the footer records its
 * size as 0.
 */
#include "platform/security/code_signer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/unique_fd.h"
#include "platform/security/embedded_signature.h"

namespace platform {
namespace {

SignResult failure(std::string why) { return {false, std::move(why)}; }

// pwrite may write fewer bytes than asked, so the loop advances both the span and the offset;
// EINTR retries, and a zero return counts as failure so the loop cannot spin forever.
bool pwriteAll(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

SignResult signFile(const std::string& path, const SigningOptions& options) {
  if (options.identifier.empty() || options.identifier.size() > kMaxIdentifierSize ||
      options.identifier.find('\0') != std::string::npos) {
    return failure("the identifier must be 1 to 1024 bytes without NUL");
  }
  CodeDirectory directory;
  directory.identifier = options.identifier;
  directory.platformIdentifier = options.platformIdentifier;
  if (options.entitlements) {
    if (options.entitlements->dictionaryValue() == nullptr) {
      return failure("the entitlements are not a dictionary");
    }
    auto xml = NSPropertyListSerialization::dataWithPropertyList(
        *options.entitlements, NSPropertyListXMLFormat_v1_0, nullptr);
    if (!xml) return failure("the entitlements cannot be written as a property list");
    directory.entitlements = std::move(*xml);
  }

  const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.valid()) return failure(path + ": " + std::strerror(errno));
  const auto programSize = programSizeOf(file.get());
  if (!programSize) return failure(path + ": cannot read it, or its old signature is damaged");
  const auto hash = hashFilePrefix(file.get(), *programSize);
  if (!hash) return failure(path + ": cannot read it");
  directory.codeLimit = *programSize;
  directory.codeHash = *hash;

  const std::vector<std::uint8_t> directoryBytes = encodeCodeDirectory(directory);
  std::vector<std::uint8_t> cms;
  if (options.identity != nullptr) {
    auto signature = cmsSign(directoryBytes, *options.identity);
    if (!signature) return failure("cannot make the CMS signature with this identity");
    cms = std::move(*signature);
  }
  // The limits are checked before the sizes are narrowed to 32 bits for the footer.
  if (directoryBytes.size() > kMaxCodeDirectorySize || cms.size() > kMaxCmsSignatureSize) {
    return failure("the signature is too large");
  }
  const auto footer = encodeSignatureFooter(static_cast<std::uint32_t>(directoryBytes.size()),
                                            static_cast<std::uint32_t>(cms.size()));
  // The layout is program, directory, CMS, footer; for example, a 1000-byte program with a
  // 300-byte directory and a 2000-byte CMS puts the CMS at 1300 and the footer at 3300.
  const std::uint64_t cmsOffset = *programSize + directoryBytes.size();
  // Truncating to the program size first removes whatever followed the program bytes, so a shorter
  // new signature leaves no tail of older bytes behind.
  if (::ftruncate(file.get(), static_cast<off_t>(*programSize)) != 0 ||
      !pwriteAll(file.get(), directoryBytes, *programSize) ||
      !pwriteAll(file.get(), cms, cmsOffset) ||
      !pwriteAll(file.get(), footer, cmsOffset + cms.size()) || ::fsync(file.get()) != 0) {
    return failure(path + ": cannot write the signature: " + std::strerror(errno));
  }
  return {true, {}};
}

}  // namespace platform
