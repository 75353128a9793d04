/*
 * Builds NSBundle objects from a bundle path or from an executable path, and keeps the
 * process-wide main bundle. bundleWithPath reads Contents/Info.plist through the given
 * NSFileManager and parses it. Any failure leaves an empty dictionary, so info_ is always a
 * dictionary. bundleForExecutablePath maps X/Contents/MacOS/prog to X and any other executable to
 * its own folder. mainBundle builds the running program's bundle on first use under a mutex, and
 * setMainBundleForTesting replaces the same slot under that same mutex.
 */
#include "platform/foundation/ns_bundle.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex& mainBundleMutex() {
  static std::mutex mutex;
  return mutex;
}

// guarded by mainBundleMutex()
std::shared_ptr<const NSBundle>& mainBundleSlot() {
  static std::shared_ptr<const NSBundle> bundle;
  return bundle;
}

// readlink neither adds a terminator nor reports truncation. A result that fills the whole
// 4096-byte buffer may be cut short, so it counts as failure, as do an error and an empty link;
// all of these give an empty path.
std::string runningExecutablePath() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::string();
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::shared_ptr<const NSBundle> NSBundle::bundleWithPath(std::string bundlePath,
                                                         const NSFileManager& fileManager) {
  const NSURL infoURL = NSURL::fileURLWithPath(bundlePath)
                            .URLByAppendingPathComponent("Contents")
                            .URLByAppendingPathComponent("Info.plist");
  std::optional<PropertyList> info;
  // Read and parse errors are dropped here (null error pointers); every failure ends in the empty
  // dictionary below.
  if (const auto bytes = fileManager.dataWithContentsOfFile(infoURL.path(), nullptr)) {
    info = NSPropertyListSerialization::propertyListWithData(*bytes, nullptr);
  }
  // Keeps the rule that infoDictionary() relies on, since it dereferences dictionaryValue()
  // unchecked. For example, a top-level array parses without error but is replaced here.
  if (!info || info->dictionaryValue() == nullptr) info = PropertyList::dictionary({});
  // The constructor is private, so std::make_shared cannot reach it; a plain new inside the member
  // function can.
  return std::shared_ptr<const NSBundle>(new NSBundle(std::move(bundlePath), std::move(*info)));
}

std::shared_ptr<const NSBundle> NSBundle::bundleForExecutablePath(
    const std::string& executablePath, const NSFileManager& fileManager) {
  // Example: for /opt/Velk.app/Contents/MacOS/velk-filter, folder is /opt/Velk.app/Contents/MacOS
  // and contents is /opt/Velk.app/Contents; both names match, so the bundle path is /opt/Velk.app.
  const NSURL folder = NSURL::fileURLWithPath(executablePath).URLByDeletingLastPathComponent();
  const NSURL contents = folder.URLByDeletingLastPathComponent();
  if (folder.lastPathComponent() == "MacOS" && contents.lastPathComponent() == "Contents") {
    return bundleWithPath(contents.URLByDeletingLastPathComponent().path(), fileManager);
  }
  // No Info.plist is read for this case, even when the folder happens to hold one.
  return std::shared_ptr<const NSBundle>(
      new NSBundle(folder.path(), PropertyList::dictionary({})));
}

std::shared_ptr<const NSBundle> NSBundle::mainBundle() {
  const std::lock_guard lock(mainBundleMutex());
  auto& bundle = mainBundleSlot();
  // Built on the first call, and built again after a test resets the slot to nullptr.
  if (!bundle) bundle = bundleForExecutablePath(runningExecutablePath());
  return bundle;
}

void NSBundle::setMainBundleForTesting(std::shared_ptr<const NSBundle> bundle) {
  const std::lock_guard lock(mainBundleMutex());
  mainBundleSlot() = std::move(bundle);
}

const PropertyList::Dictionary& NSBundle::infoDictionary() const {
  return *info_.dictionaryValue();
}

// Returns a copy of the entry found by info_.objectForKey.
std::optional<PropertyList> NSBundle::objectForInfoDictionaryKey(std::string_view key) const {
  if (const PropertyList* value = info_.objectForKey(key)) return *value;
  return std::nullopt;
}

}  // namespace platform
