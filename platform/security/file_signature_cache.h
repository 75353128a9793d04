#pragma once

// What the code-signing stand-in learned about files, kept by each file's identity so that a
// check of a file already seen costs an fstat and a look-up instead of a hash of the file.
//
// The identity (device, inode, size, modification and status-change times) is taken with fstat
// of the very descriptor that is read, so the facts always describe the file that was read. Any
// write, truncation, change of permissions or owner, or replacement of the file changes it (the
// kernel sets the status-change time on each of these, and nobody can set it back), and the
// next check reads the file afresh. What is learned is kept only when the identity was the same
// before and after reading, and when the file did not change within the current clock tick
// (a further change in that tick could leave every time unchanged).
//
// Facts are learned in steps, each only when a call needs it: what the signature records
// (footer, code directory, the CMS parsed and verified once: no hashing), whether the program
// bytes still hash to the sealed value, and which anchors the signer chains to.
//
// Thread-safe. The lock guards only the map; files are read and hashed outside it. Two threads
// learning about the same file both read it, and the later store wins.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/security/cms_signature.h"
#include "platform/security/embedded_signature.h"
#include "platform/security/security_status.h"
#include "platform/security/trust_anchors.h"

namespace platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `status` describes.
FileIdentity fileIdentityFrom(const struct stat& status);
// The identity of the regular file open at `fd`; nothing for anything else.
std::optional<FileIdentity> fileIdentityOf(int fd);

// What a file's signature records, read without hashing the program bytes.
struct RecordedSignature {
  // errSecSuccess, errSecCSUnsigned, errSecCSSignatureInvalid (a footer or code directory that
  // does not hold together) or errSecCSInternalError (the file could not be read).
  OSStatus status = errSecSuccess;
  SignatureLayout layout;
  CodeDirectory codeDirectory;  // with errSecSuccess
  // Whether the CMS signature verifies over the code directory: errSecSuccess (also for an
  // ad-hoc signature, which has none), errSecCSSignatureInvalid or errSecCSSignatureFailed.
  OSStatus cmsStatus = errSecSuccess;
  std::optional<CmsSigner> signer;  // the signer the CMS names, whether or not it verifies
  std::optional<std::string> team;  // the signer leaf's organizational unit
};

// Which anchors a signer chains to.
struct AnchorChains {
  bool platform = false;
  bool developer = false;
};

// Everything learned about one version of a file. Immutable once shared.
struct FileSignatureFacts {
  FileIdentity identity;
  std::shared_ptr<const RecordedSignature> recorded;
  std::optional<bool> programIntact;    // the program bytes hash to the sealed value
  std::optional<AnchorChains> chains;   // set once asked, when there is a signer
};

class FileSignatureCache {
 public:
  static constexpr std::size_t kMaxFiles = 4096;
  // Code directories and CMS signatures may be up to 1 MiB each: the bytes kept are bounded too.
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  // What a call needs beyond the recorded signature.
  struct Needs {
    bool programHash = false;
    bool anchorChains = false;
  };
  struct Learned {
    OSStatus status = errSecSuccess;  // errSecCSInternalError: not a regular file, or unreadable
    std::shared_ptr<const FileSignatureFacts> facts;
  };

  explicit FileSignatureCache(const TrustAnchors& anchors) : anchors_(anchors) {}

  // The facts about the file open at `fd`, from the cache while its identity is unchanged,
  // learned (and kept) as far as `needs` asks otherwise.
  Learned factsFor(int fd, Needs needs);

  // How many times program bytes were hashed: what a cache hit saves. For tests and benchmarks.
  std::uint64_t programHashes() const;

 private:
  struct InodeKey {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const InodeKey&) const = default;
  };
  struct InodeHash {
    std::size_t operator()(const InodeKey& key) const {
      return std::hash<std::uint64_t>()(key.inode * 0x9E3779B97F4A7C15ull ^ key.device);
    }
  };

  std::shared_ptr<const FileSignatureFacts> find(const FileIdentity& identity) const;
  void store(std::shared_ptr<const FileSignatureFacts> facts);

  const TrustAnchors& anchors_;
  mutable std::mutex lock_;
  // One entry per file (device and inode): a changed file's entry is replaced. Guarded by lock_.
  std::unordered_map<InodeKey, std::pair<std::shared_ptr<const FileSignatureFacts>, std::size_t>,
                     InodeHash>
      files_;
  std::size_t bytes_ = 0;            // guarded by lock_
  std::uint64_t programHashes_ = 0;  // guarded by lock_
};

}  // namespace platform
