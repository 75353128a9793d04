#pragma once

// The embedded signature format. A signed file is
//
//   [program bytes][code directory][CMS signature][footer]
//
// The footer (16 bytes, big-endian) is the magic "VELKSIG1", the code directory's length and the
// CMS signature's length (0 for an ad-hoc signature). The code directory seals the program bytes
// by their SHA-256 and records the identifier, an optional platform identifier and the
// entitlements; the CMS signature is a detached signature over the code directory's bytes.
// Program bytes are everything before the code directory, so an ELF program still runs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/security/security_status.h"

namespace platform {

inline constexpr std::size_t kSignatureFooterSize = 16;
// Bounds on what a file may declare, checked before anything is allocated.
inline constexpr std::uint32_t kMaxCodeDirectorySize = 1u << 20;
inline constexpr std::uint32_t kMaxCmsSignatureSize = 1u << 20;
inline constexpr std::size_t kMaxIdentifierSize = 1024;

struct CodeDirectory {
  std::string identifier;                         // never empty, no NUL
  std::optional<std::uint32_t> platformIdentifier;
  std::vector<std::uint8_t> entitlements;         // an XML property list; empty when none
  std::uint64_t codeLimit = 0;                    // how many program bytes are sealed
  std::array<std::uint8_t, 32> codeHash{};        // SHA-256 of those bytes

  bool operator==(const CodeDirectory&) const = default;
};

std::vector<std::uint8_t> encodeCodeDirectory(const CodeDirectory& directory);
// Nothing when the bytes are not exactly one well-formed code directory.
std::optional<CodeDirectory> decodeCodeDirectory(std::span<const std::uint8_t> bytes);

struct SignatureLayout {
  std::uint64_t programSize = 0;
  std::uint32_t codeDirectorySize = 0;
  std::uint32_t cmsSize = 0;
};

std::array<std::uint8_t, kSignatureFooterSize> encodeSignatureFooter(std::uint32_t codeDirectorySize,
                                                                     std::uint32_t cmsSize);

struct FooterResult {
  OSStatus status = errSecSuccess;  // errSecCSUnsigned: no footer; errSecCSSignatureInvalid: bad one
  SignatureLayout layout;
};
// Reads the footer found at the end of a file of fileSize bytes. `tail` is the file's last bytes
// (up to kSignatureFooterSize; fewer when the file is shorter).
FooterResult parseSignatureFooter(std::span<const std::uint8_t> tail, std::uint64_t fileSize);

// The signature parts of a file, read but not yet verified.
struct EmbeddedSignature {
  SignatureLayout layout;
  std::vector<std::uint8_t> codeDirectoryBytes;
  std::vector<std::uint8_t> cms;  // empty for an ad-hoc signature
  CodeDirectory codeDirectory;
  std::array<std::uint8_t, 32> programHash{};  // SHA-256 of the file's program bytes as read now
};

struct EmbeddedSignatureResult {
  OSStatus status = errSecSuccess;
  EmbeddedSignature signature;
};
enum class ProgramHash { compute, skip };
// Reads an open file, and hashes its program bytes when asked. errSecCSUnsigned without a footer,
// errSecCSSignatureInvalid for a footer or code directory that does not hold together,
// errSecCSInternalError when the file cannot be read. The hash is compared by the caller.
EmbeddedSignatureResult readEmbeddedSignature(int fd, ProgramHash programHash);

// The size of the program bytes of an open file: the bytes before an existing signature, or the
// whole file when it carries none. Nothing when the file cannot be read or its footer is bad.
std::optional<std::uint64_t> programSizeOf(int fd);

// For a file whose end holds no signature: how many bytes follow the last well-formed signature
// trailer (footer and code directory) inside it, as in a signed file with bytes appended to it;
// nothing when there is none. Reads the whole file in the worst case, so it is for telling a
// person what happened to a file, not for the checks of every file; at most 64 candidate
// trailers are decoded, however many footers a file holds.
std::optional<std::uint64_t> bytesAppendedAfterSignature(int fd);

// SHA-256 of the first `size` bytes of an open file.
std::optional<std::array<std::uint8_t, 32>> hashFilePrefix(int fd, std::uint64_t size);

}  // namespace platform
