/*
 * Writes and reads the trailer that carries a signature at the end of a file. It encodes and
 * decodes the code directory and footer, locates the trailer from the footer, and hashes the
 * program bytes before it. All file access is positioned reads on the caller's open descriptor, so
 * the file offset is never moved and nothing here closes the descriptor. Each length taken from a
 * file is checked against the header's bounds before it sizes an allocation or a read.
 * bytesAppendedAfterSignature scans backwards for footers lying inside a file rather than at its
 * end.
 */
#include "platform/security/embedded_signature.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/security/openssl_handles.h"

namespace platform {
namespace {

constexpr std::array<std::uint8_t, 8> kFooterMagic = {'V', 'E', 'L', 'K', 'S', 'I', 'G', '1'};
constexpr std::uint32_t kDirectoryMagic = 0x56434431;  // "VCD1"
// The only flag bit defined. Decoding rejects any other bit, so unknown flags are never silently
// dropped.
constexpr std::uint32_t kHasPlatformIdentifier = 1;
// magic, flags, platform identifier, code limit, hash, two lengths.
constexpr std::size_t kDirectoryFixedSize = 4 + 4 + 4 + 8 + 32 + 4 + 4;

// Most significant byte first, e.g. 0x01020304 becomes 01 02 03 04. Reader::number reverses this.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads big-endian fields from a span; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t& v) {
    std::uint64_t wide = 0;
    if (!number(4, wide)) return false;
    v = static_cast<std::uint32_t>(wide);
    return true;
  }
  bool u64(std::uint64_t& v) { return number(8, v); }
  // Fails without moving the position when fewer than n bytes remain.
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (n > remaining()) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  bool number(std::size_t n, std::uint64_t& v) {
    std::span<const std::uint8_t> raw;
    if (!take(n, raw)) return false;
    v = 0;
    // Shifts each byte in from the right. At most 8 bytes are read, which fill a uint64_t exactly,
    // so nothing is lost.
    for (const auto b : raw) v = (v << 8) | b;
    return true;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Loops because pread may return fewer bytes than asked. EINTR is retried, and 0 (end of file
// before `size` bytes, e.g. a file that shrank) counts as failure. A size of 0 succeeds without
// reading.
bool preadAll(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> fileSizeOf(int fd) {
  struct stat st {};
  // Only a regular file has a size to locate a footer from; directories, pipes and devices give
  // nothing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

FooterResult readFooter(int fd, std::uint64_t fileSize) {
  std::array<std::uint8_t, kSignatureFooterSize> tail{};
  // A file shorter than a footer is read whole, and parseSignatureFooter then reports it unsigned.
  // For an empty file, n is 0 and nothing is read.
  const std::size_t n = fileSize < tail.size() ? static_cast<std::size_t>(fileSize) : tail.size();
  if (!preadAll(fd, tail.data(), n, fileSize - n)) return {errSecCSInternalError, {}};
  return parseSignatureFooter(std::span(tail.data(), n), fileSize);
}

}  // namespace

std::vector<std::uint8_t> encodeCodeDirectory(const CodeDirectory& directory) {
  std::vector<std::uint8_t> out;
  out.reserve(kDirectoryFixedSize + directory.identifier.size() + directory.entitlements.size());
  putU32(out, kDirectoryMagic);
  // Both flag and value are written. With no platform identifier the value field is 0, and
  // decoding ignores it while the flag is clear.
  putU32(out, directory.platformIdentifier ? kHasPlatformIdentifier : 0);
  putU32(out, directory.platformIdentifier.value_or(0));
  putU64(out, directory.codeLimit);
  out.insert(out.end(), directory.codeHash.begin(), directory.codeHash.end());
  // Encoding writes whatever it is given; only decoding enforces the identifier's limits.
  putU32(out, static_cast<std::uint32_t>(directory.identifier.size()));
  out.insert(out.end(), directory.identifier.begin(), directory.identifier.end());
  putU32(out, static_cast<std::uint32_t>(directory.entitlements.size()));
  out.insert(out.end(), directory.entitlements.begin(), directory.entitlements.end());
  return out;
}

std::optional<CodeDirectory> decodeCodeDirectory(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  CodeDirectory d;
  std::uint32_t magic = 0, flags = 0, platform = 0, length = 0;
  std::span<const std::uint8_t> raw;
  if (!in.u32(magic) || magic != kDirectoryMagic) return std::nullopt;
  if (!in.u32(flags) || (flags & ~kHasPlatformIdentifier) != 0) return std::nullopt;
  if (!in.u32(platform)) return std::nullopt;
  if (flags & kHasPlatformIdentifier) d.platformIdentifier = platform;
  if (!in.u64(d.codeLimit)) return std::nullopt;
  if (!in.take(d.codeHash.size(), raw)) return std::nullopt;
  std::memcpy(d.codeHash.data(), raw.data(), raw.size());
  // The identifier must be 1 to kMaxIdentifierSize bytes. The length is checked before take, so a
  // huge declared length is refused at once.
  if (!in.u32(length) || length == 0 || length > kMaxIdentifierSize || !in.take(length, raw)) {
    return std::nullopt;
  }
  d.identifier.assign(raw.begin(), raw.end());
  if (d.identifier.find('\0') != std::string::npos) return std::nullopt;
  // Entitlements have no bound of their own here: their length is limited by the bytes left, which
  // the footer caps at kMaxCodeDirectorySize.
  if (!in.u32(length) || !in.take(length, raw)) return std::nullopt;
  d.entitlements.assign(raw.begin(), raw.end());
  // Trailing bytes are refused, so the directory's own lengths must account for every byte the
  // footer declared.
  if (in.remaining() != 0) return std::nullopt;
  return d;
}

std::array<std::uint8_t, kSignatureFooterSize> encodeSignatureFooter(std::uint32_t codeDirectorySize,
                                                                     std::uint32_t cmsSize) {
  // 8 magic bytes and two 4-byte lengths fill the 16 footer bytes exactly.
  std::vector<std::uint8_t> out(kFooterMagic.begin(), kFooterMagic.end());
  putU32(out, codeDirectorySize);
  putU32(out, cmsSize);
  std::array<std::uint8_t, kSignatureFooterSize> footer{};
  std::memcpy(footer.data(), out.data(), footer.size());
  return footer;
}

FooterResult parseSignatureFooter(std::span<const std::uint8_t> tail, std::uint64_t fileSize) {
  // Without the magic, the file counts as unsigned, not as damaged.
  if (tail.size() < kSignatureFooterSize ||
      std::memcmp(tail.data(), kFooterMagic.data(), kFooterMagic.size()) != 0) {
    return {errSecCSUnsigned, {}};
  }
  Reader in(tail.subspan(kFooterMagic.size()));
  SignatureLayout layout;
  // Results go unchecked because the tail holds at least 16 bytes, which leaves exactly 8 after
  // the magic for the two reads.
  in.u32(layout.codeDirectorySize);
  in.u32(layout.cmsSize);
  // The lower bound is the code directory's fixed fields. The upper bounds keep what callers
  // allocate within 1 MiB each.
  if (layout.codeDirectorySize < kDirectoryFixedSize ||
      layout.codeDirectorySize > kMaxCodeDirectorySize || layout.cmsSize > kMaxCmsSignatureSize) {
    return {errSecCSSignatureInvalid, {}};
  }
  // Summed in 64 bits to match fileSize. Example: a 200-byte directory and a 1500-byte CMS in a
  // 10000-byte file make a 1716-byte trailer and 8284 program bytes.
  const std::uint64_t trailer =
      std::uint64_t{layout.codeDirectorySize} + layout.cmsSize + kSignatureFooterSize;
  // A trailer larger than the file cannot be where the footer says it is.
  if (trailer > fileSize) return {errSecCSSignatureInvalid, {}};
  layout.programSize = fileSize - trailer;
  return {errSecSuccess, layout};
}

std::optional<std::array<std::uint8_t, 32>> hashFilePrefix(int fd, std::uint64_t size) {
  const openssl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  // Reads in 64 KiB chunks, so memory stays fixed whatever the file size. A size of 0 hashes empty
  // input.
  std::vector<std::uint8_t> buffer(1u << 16);
  std::uint64_t offset = 0;
  while (offset < size) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    if (!preadAll(fd, buffer.data(), chunk, offset)) return std::nullopt;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), chunk) != 1) return std::nullopt;
    offset += chunk;
  }
  std::array<std::uint8_t, 32> hash{};
  unsigned int length = 0;
  // SHA-256 must yield 32 bytes; any other length is treated as failure.
  if (EVP_DigestFinal_ex(ctx.get(), hash.data(), &length) != 1 || length != hash.size()) {
    return std::nullopt;
  }
  return hash;
}

std::optional<std::uint64_t> programSizeOf(int fd) {
  const auto fileSize = fileSizeOf(fd);
  if (!fileSize) return std::nullopt;
  const FooterResult footer = readFooter(fd, *fileSize);
  // An unsigned file's program is the whole file. A damaged footer gives nothing instead of a
  // guess.
  if (footer.status == errSecCSUnsigned) return *fileSize;
  if (footer.status != errSecSuccess) return std::nullopt;
  return footer.layout.programSize;
}

std::optional<std::uint64_t> bytesAppendedAfterSignature(int fd) {
  // kMaxCandidates caps the decoded trailers, so a file full of fake footers costs at most 64
  // directory reads.
  constexpr std::size_t kWindow = 1u << 16;
  constexpr int kMaxCandidates = 64;
  const auto fileSize = fileSizeOf(fd);
  // A file of 16 bytes or fewer cannot hold a footer with bytes after it.
  if (!fileSize || *fileSize <= kSignatureFooterSize) return std::nullopt;
  const std::string_view magic(reinterpret_cast<const char*>(kFooterMagic.data()),
                               kFooterMagic.size());
  // A trailer ending exactly at `end` (one past its footer) whose code directory decodes.
  int candidates = 0;
  const auto trailerEndsAt = [&](std::uint64_t end) {
    std::array<std::uint8_t, kSignatureFooterSize> footer{};
    // The footer occupies the 16 bytes before `end`. Parsing it with `end` as the file size
    // measures the trailer back from there.
    if (!preadAll(fd, footer.data(), footer.size(), end - footer.size())) return false;
    const FooterResult parsed = parseSignatureFooter(footer, end);
    // Only footers that parse count toward the cap; a magic whose footer does not parse costs one
    // footer read.
    if (parsed.status != errSecSuccess || ++candidates > kMaxCandidates) return false;
    // The footer check bounds this at 1 MiB.
    std::vector<std::uint8_t> directory(parsed.layout.codeDirectorySize);
    return preadAll(fd, directory.data(), directory.size(), parsed.layout.programSize) &&
           decodeCodeDirectory(directory).has_value();
  };
  // Windows from the end backwards, overlapping by one byte less than the magic, so that a magic
  // spanning two windows lies whole in the earlier one only; within a window, from the last.
  std::vector<char> window(kWindow);
  std::uint64_t windowEnd = *fileSize - 1;  // a footer ending at the file's end is not appended to
  // Stops when too few bytes remain for a magic, or once more than kMaxCandidates footers have
  // parsed.
  while (windowEnd >= magic.size() && candidates <= kMaxCandidates) {
    // Example with a 100000-byte file: the first window is bytes 34463 to 99998 (65536 bytes). The
    // next window ends at 34470 and starts at 0, and the scan stops after it.
    const std::uint64_t windowStart = windowEnd > kWindow ? windowEnd - kWindow : 0;
    const std::size_t length = static_cast<std::size_t>(windowEnd - windowStart);
    if (!preadAll(fd, reinterpret_cast<std::uint8_t*>(window.data()), length, windowStart)) {
      return std::nullopt;
    }
    std::string_view text(window.data(), length);
    for (std::size_t at = text.rfind(magic); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : text.rfind(magic, at - 1)) {
      const std::uint64_t footerStart = windowStart + at;
      const std::uint64_t end = footerStart + kSignatureFooterSize;
      // A footer ending at the file's end has nothing appended after it.
      if (end >= *fileSize) continue;
      // Scanning from the end, the first valid trailer found is the last one in the file, and the
      // bytes after its footer are the answer.
      if (trailerEndsAt(end)) return *fileSize - end;
    }
    if (windowStart == 0) break;
    windowEnd = windowStart + magic.size() - 1;
  }
  return std::nullopt;
}

EmbeddedSignatureResult readEmbeddedSignature(int fd, ProgramHash programHash) {
  EmbeddedSignatureResult result;
  const auto fileSize = fileSizeOf(fd);
  // A failed fstat or a file that is not regular is an internal error, not an unsigned file.
  if (!fileSize) return {errSecCSInternalError, {}};
  const FooterResult footer = readFooter(fd, *fileSize);
  // Unsigned and invalid statuses pass through as the footer reported them.
  if (footer.status != errSecSuccess) return {footer.status, {}};
  EmbeddedSignature& s = result.signature;
  s.layout = footer.layout;
  // Both lengths are bounded by the footer check, so these allocations are too.
  s.codeDirectoryBytes.resize(s.layout.codeDirectorySize);
  s.cms.resize(s.layout.cmsSize);
  // The code directory starts right after the program bytes and the CMS signature right after the
  // directory.
  if (!preadAll(fd, s.codeDirectoryBytes.data(), s.codeDirectoryBytes.size(), s.layout.programSize) ||
      !preadAll(fd, s.cms.data(), s.cms.size(),
                s.layout.programSize + s.layout.codeDirectorySize)) {
    return {errSecCSInternalError, {}};
  }
  auto directory = decodeCodeDirectory(s.codeDirectoryBytes);
  // The directory must seal exactly the bytes before it. A codeLimit that differs means the
  // directory was made for a program of another length.
  if (!directory || directory->codeLimit != s.layout.programSize) {
    return {errSecCSSignatureInvalid, {}};
  }
  s.codeDirectory = std::move(*directory);
  // With skip, programHash keeps its initial value, for callers that only need what the signature
  // records.
  if (programHash == ProgramHash::skip) return result;
  const auto hash = hashFilePrefix(fd, s.layout.programSize);
  if (!hash) return {errSecCSInternalError, {}};
  // The caller compares this with codeDirectory.codeHash; nothing here does.
  s.programHash = *hash;
  return result;
}

}  // namespace platform
