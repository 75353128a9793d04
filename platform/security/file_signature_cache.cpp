/*
 * Learns and keeps signature facts for each version of a file. factsFor stats the descriptor,
 * looks the identity up and reads only what is still missing: first the recorded signature through
 * readRecordedSignature, then the program hash, then the anchor chains. It builds a new immutable
 * facts object from a copy of any cached one. store keeps one entry per device and inode, bounded
 * by count and by footprint bytes. When either bound would be passed it drops the whole map. The
 * mutex guards only the map, the byte total and the hash counter, so files are read outside it.
 */
#include "platform/security/file_signature_cache.h"

#include <sys/stat.h>
#include <time.h>

namespace platform {
namespace {

// Bytes an entry keeps besides its code directory and CMS signature, roughly.
constexpr std::size_t kEntryOverhead = 512;

// Reads the footer, code directory and CMS without hashing the program bytes (ProgramHash::skip).
// A failed read comes back as a status inside the record, so a bad signature is kept just like a
// good one.
std::shared_ptr<const RecordedSignature> readRecordedSignature(int fd) {
  auto recorded = std::make_shared<RecordedSignature>();
  EmbeddedSignatureResult read = readEmbeddedSignature(fd, ProgramHash::skip);
  recorded->status = read.status;
  if (read.status != errSecSuccess) return recorded;
  EmbeddedSignature& s = read.signature;
  recorded->layout = s.layout;
  // An empty CMS is an ad-hoc signature: cmsStatus stays errSecSuccess and there is no signer or
  // team.
  if (!s.cms.empty()) {
    CmsReading cms = cmsRead(s.cms, s.codeDirectoryBytes);
    recorded->cmsStatus = cms.status;
    recorded->signer = std::move(cms.signer);
    // The team is taken from the leaf whether or not the CMS verified, so information calls can
    // still report it.
    if (recorded->signer) recorded->team = subjectOrganizationalUnit(recorded->signer->leaf.get());
  }
  recorded->codeDirectory = std::move(s.codeDirectory);
  return recorded;
}

// A file whose status-change time is not before the current clock tick may change again
// within that tick without any of its times moving.
bool settled(const FileIdentity& identity, const timespec& tickStart) {
  // Seconds are compared first, then nanoseconds within the same second. A change at 10.5 s is
  // settled against a tick that starts at 10.7 s or 11.0 s, but not against one that starts at
  // 10.5 s.
  return identity.changedSeconds < tickStart.tv_sec ||
         (identity.changedSeconds == tickStart.tv_sec &&
          identity.changedNanoseconds < tickStart.tv_nsec);
}

// A fixed overhead plus the code directory and CMS sizes the layout records; this is what store
// adds to bytes_.
std::size_t footprint(const FileSignatureFacts& facts) {
  return kEntryOverhead + facts.recorded->layout.codeDirectorySize + facts.recorded->layout.cmsSize;
}

}  // namespace

// Widens the device and inode to unsigned 64-bit and the size to signed, so identities compare the
// same whatever the stat field types are.
FileIdentity fileIdentityFrom(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<FileIdentity> fileIdentityOf(int fd) {
  struct stat st {};
  // A failed fstat, or anything but a regular file, has no identity; factsFor turns that into
  // errSecCSInternalError.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fileIdentityFrom(st);
}

FileSignatureCache::Learned FileSignatureCache::factsFor(int fd, Needs needs) {
  // File times come from the same coarse clock, so a time before this one is in a past tick.
  timespec tickStart{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &tickStart);
  // Taken after the clock read, so any status change at or after tickStart leaves the file
  // unsettled below.
  const auto identity = fileIdentityOf(fd);
  if (!identity) return {errSecCSInternalError, nullptr};

  const std::shared_ptr<const FileSignatureFacts> known = find(*identity);
  const RecordedSignature* recorded = known ? known->recorded.get() : nullptr;
  // An unknown record counts as readable, since it is about to be read; a record that failed to
  // read has no sealed hash to compare against.
  const bool signatureReadable = recorded == nullptr || recorded->status == errSecSuccess;
  const bool wantHash = needs.programHash && signatureReadable && !(known && known->programIntact);
  // Chains are wanted only when there is a signer, or when the record is not yet known and may
  // have one.
  const bool wantChains = needs.anchorChains && !(known && known->chains) &&
                          (recorded == nullptr || recorded->signer.has_value());
  // A cache hit with nothing more needed: the shared facts are returned as they are and the file
  // is not read.
  if (known && !wantHash && !wantChains) return {errSecSuccess, known};

  // Works on a copy of the cached facts, so holders of the shared object never see it change.
  FileSignatureFacts facts = known ? *known : FileSignatureFacts{*identity, nullptr, {}, {}};
  if (!facts.recorded) facts.recorded = readRecordedSignature(fd);
  const RecordedSignature& signature = *facts.recorded;
  // An unreadable file is reported without being kept, so the next call tries again.
  if (signature.status == errSecCSInternalError) return {errSecCSInternalError, nullptr};

  if (needs.programHash && !facts.programIntact && signature.status == errSecSuccess) {
    const auto hash = hashFilePrefix(fd, signature.layout.programSize);
    if (!hash) return {errSecCSInternalError, nullptr};
    // A mismatch is kept as false as well, so an altered file is not hashed again while its
    // identity stays the same.
    facts.programIntact = *hash == signature.codeDirectory.codeHash;
    const std::lock_guard guard(lock_);
    // Counted under the lock because several threads may hash at once.
    ++programHashes_;
  }
  if (needs.anchorChains && !facts.chains && signature.signer) {
    facts.chains = AnchorChains{chainsToAnchor(*signature.signer, anchors_.platformRoots),
                                chainsToAnchor(*signature.signer, anchors_.developerRoots)};
  }

  auto shared = std::make_shared<const FileSignatureFacts>(std::move(facts));
  // Kept only when what was read is this version of the file, and the version will not change
  // unseen.
  if (settled(*identity, tickStart) && fileIdentityOf(fd) == identity) store(shared);
  return {errSecSuccess, std::move(shared)};
}

std::uint64_t FileSignatureCache::programHashes() const {
  const std::lock_guard guard(lock_);
  return programHashes_;
}

std::shared_ptr<const FileSignatureFacts> FileSignatureCache::find(
    const FileIdentity& identity) const {
  const std::lock_guard guard(lock_);
  const auto it = files_.find({identity.device, identity.inode});
  // A device-and-inode match whose size or times differ is a changed file. It is treated as
  // absent, and the next store replaces it.
  if (it == files_.end() || !(it->second.first->identity == identity)) return nullptr;
  return it->second.first;
}

void FileSignatureCache::store(std::shared_ptr<const FileSignatureFacts> facts) {
  const std::size_t size = footprint(*facts);
  const InodeKey key{facts->identity.device, facts->identity.inode};
  // Declared before the guard, so an evicted map is destroyed after the lock is released and
  // freeing it does not hold up other callers.
  decltype(files_) full;  // freed after the lock is released
  const std::lock_guard guard(lock_);
  if (const auto it = files_.find(key); it != files_.end()) {
    // Takes out the old entry's size first, so bytes_ stays the sum of the entries kept.
    bytes_ -= it->second.second;
    files_.erase(it);
  }
  // There is no eviction of single entries: when either limit would be passed, every entry is
  // dropped at once and counting starts again with this one.
  if (files_.size() >= kMaxFiles || bytes_ + size > kMaxBytes) {
    full.swap(files_);
    bytes_ = 0;
  }
  files_.emplace(key, std::make_pair(std::move(facts), size));
  bytes_ += size;
}

}  // namespace platform
