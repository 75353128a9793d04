// Descriptions of executables on disk: path, code signature, quarantine mark and set-user-ID bit.
//
// Reading a signature is slow and inventories name the same executables again and again, so both
// the facts and the signatures are cached per path text (exactly as passed) for the life of the
// process. An entry counts only while the file's identity (device, inode, size, modification and
// status-change times) is unchanged. Each cache is emptied whole once it holds kMaxCacheEntries.
//
// Not thread-safe, by design: the helper uses its one inspector only from its serial collect
// queue. Nothing here fails, logs or throws; what cannot be learnt is left unset.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/system/posix_files.h"
#include "velk/v1/observation.pb.h"

namespace velk::inventory {

class ExecutableInspector {
 public:
  static constexpr std::size_t kMaxCacheEntries = 8192;

  // The file's identity on disk; equal identities mean the cached description still holds.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    timespec modified{};
    timespec changed{};

    friend bool operator==(const FileIdentity& a, const FileIdentity& b);
  };

  // `files` must outlive the inspector.
  explicit ExecutableInspector(const platform::PosixFiles& files = platform::PosixFiles::system());

  // The description of the executable at `path`. A relative path, or one that cannot be stat'ed,
  // gives the path alone (and is not cached).
  v1::ExecutableFacts facts(const std::string& path);

  // The signature of `path` through the signature cache ("no signature" is cached too).
  std::optional<v1::CodeSignature> cachedSignature(const std::string& path);

  // The static code signature of the file or bundle at `path`, uncached. Nothing when no code
  // object can be made or the validity check ends in an error that says nothing of the signature.
  static std::optional<v1::CodeSignature> readCodeSignature(const std::string& path);

  // stat of `path` (symbolic links followed): its identity and 16-bit mode, or nothing.
  std::optional<std::pair<FileIdentity, std::uint16_t>> statFileIdentity(
      const std::string& path) const;

  std::size_t factsCacheSize() const { return factsCache_.size(); }
  std::size_t signatureCacheSize() const { return signatureCache_.size(); }

 private:
  std::optional<bool> quarantined(const std::string& path) const;

  const platform::PosixFiles& files_;
  std::unordered_map<std::string, std::pair<FileIdentity, v1::ExecutableFacts>> factsCache_;
  std::unordered_map<std::string, std::pair<FileIdentity, std::optional<v1::CodeSignature>>>
      signatureCache_;
};

}  // namespace velk::inventory
