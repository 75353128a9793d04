// The launchd jobs defined by property-list files in launch folders, turned into LaunchItems.
// Reads files only; never asks launchd what is loaded. Nothing here logs.
//
// Runs on the helper's collect queue (it uses the inspector, which is not thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inventory/executable_inspector.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/property_list.h"
#include "velk/v1/observation.pb.h"

namespace velk::inventory {

// Larger property-list files are not read at all.
inline constexpr std::int64_t kMaxPropertyListBytes = 1'048'576;

// A folder of job definitions and the kind its items get.
struct LaunchDirectory {
  std::string path;  // absolute
  v1::LaunchItemKind kind = v1::LAUNCH_ITEM_KIND_UNSPECIFIED;
};

// The names in the folder, in ascending order of their canonically composed scalar values. A
// folder that does not exist has no names; nothing when it exists but cannot be listed.
std::optional<std::vector<std::string>> listDirectory(const std::string& path,
                                                      const platform::NSFileManager& files);

// The top-level dictionary of the property-list file at `path`, when its size is at most
// `maxBytes` and it reads and parses. The size is checked before reading and the read stops after
// `maxBytes` + 1 bytes, so a link to an endless device is not followed forever.
std::optional<platform::PropertyList::Dictionary> readPropertyList(
    const std::string& path, std::int64_t maxBytes, const platform::NSFileManager& files);

// One LaunchItem per readable "*.plist" file, folder by folder in the given order and by name
// within a folder; the identifier of each item is its file's path. Nothing when a folder exists
// but cannot be listed: the items of earlier folders are then dropped too. Unreadable files and
// malformed definitions are passed over.
std::optional<std::vector<v1::LaunchItem>> scanLaunchDirectories(
    const std::vector<LaunchDirectory>& directories, ExecutableInspector& inspector,
    const platform::NSFileManager& files = platform::NSFileManager::defaultManager());

}  // namespace velk::inventory
