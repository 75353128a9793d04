#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/property_list.h"

namespace platform {

// A bundle in the macOS layout: the executable at X/Contents/MacOS/prog and the Info.plist at
// X/Contents/Info.plist, X being the bundle path. The Info.plist (XML or binary) is read once,
// when the bundle is made; a missing or unreadable one, or one whose top level is not a
// dictionary, gives an empty info dictionary. Immutable, so shared freely across threads.
class NSBundle {
 public:
  static std::shared_ptr<const NSBundle> bundleWithPath(
      std::string bundlePath, const NSFileManager& fileManager = NSFileManager::defaultManager());

  // The bundle that holds the executable: X for X/Contents/MacOS/prog; for an executable outside
  // that layout, its own folder (which then has no Info.plist of its own).
  static std::shared_ptr<const NSBundle> bundleForExecutablePath(
      const std::string& executablePath,
      const NSFileManager& fileManager = NSFileManager::defaultManager());

  // The bundle of the running program (/proc/self/exe), made on first use, unless a test has
  // put another one in its place.
  static std::shared_ptr<const NSBundle> mainBundle();
  // Test hook: makes mainBundle() answer `bundle`; nullptr goes back to the running program's.
  static void setMainBundleForTesting(std::shared_ptr<const NSBundle> bundle);

  const std::string& bundlePath() const { return bundlePath_; }
  const PropertyList::Dictionary& infoDictionary() const;
  // The Info.plist entry `key`, of whatever type it has; nothing when absent.
  std::optional<PropertyList> objectForInfoDictionaryKey(std::string_view key) const;

 private:
  NSBundle(std::string bundlePath, PropertyList info)
      : bundlePath_(std::move(bundlePath)), info_(std::move(info)) {}

  std::string bundlePath_;
  PropertyList info_;  // always a dictionary
};

}  // namespace platform
