/*
 * Reads launchd job property lists from a list of folders and turns each one into a LaunchItem.
 * scanLaunchDirectories lists each folder through listDirectory and reads each "*.plist" entry
 * through readPropertyList under the size cap. It parses each entry into a LaunchItemDefinition
 * and copies its fields, asking the inspector to describe any program path. A folder that cannot
 * be listed fails the whole scan, while files that cannot be read or parsed are skipped.
 */
#include "inventory/launch_directory.h"

#include <algorithm>

#include "inventory/launch_item_definition.h"
#include "platform/foundation/ns_error.h"
#include "platform/foundation/unicode_text.h"

namespace velk::inventory {

std::optional<std::vector<std::string>> listDirectory(const std::string& path,
                                                      const platform::NSFileManager& files) {
  platform::NSError error;
  std::optional<std::vector<std::string>> names = files.contentsOfDirectoryAtPath(path, &error);
  if (!names) {
    // Only a missing folder, reported as Cocoa's no-such-file read error, counts as empty; any
    // other listing failure gives nothing.
    if (error.domain == platform::NSCocoaErrorDomain &&
        error.code == platform::NSFileReadNoSuchFileError) {
      return std::vector<std::string>{};
    }
    return std::nullopt;
  }
  // Sorting makes item order independent of the order the file system returns; by scalar value "B"
  // comes before "a", which comes before "z".
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    return platform::compareByUnicodeScalars(a, b) < 0;
  });
  return names;
}

std::optional<platform::PropertyList::Dictionary> readPropertyList(
    const std::string& path, std::int64_t maxBytes, const platform::NSFileManager& files) {
  // A negative cap would wrap when cast to unsigned below, so it is rejected first.
  if (maxBytes < 0) return std::nullopt;
  const std::optional<platform::PropertyList> attributes =
      files.attributesOfItemAtPath(path, nullptr);
  if (!attributes) return std::nullopt;
  const platform::PropertyList* sizeValue = attributes->objectForKey(platform::NSFileSize);
  if (sizeValue == nullptr) return std::nullopt;
  const std::optional<std::int64_t> size = sizeValue->integerValue();
  // A file whose reported size is over the cap is never opened; with the 1,048,576-byte cap, a
  // 1,048,577-byte file is skipped and one of exactly 1,048,576 bytes is read.
  if (!size || *size > maxBytes) return std::nullopt;

  // The attributes describe a symbolic link itself, not its target: the read is capped too.
  const auto cap = static_cast<std::uint64_t>(maxBytes);
  const std::optional<std::vector<std::uint8_t>> bytes =
      files.dataWithContentsOfFile(path, nullptr, cap + 1);
  // Asking for cap + 1 bytes lets an over-long file be detected: receiving more than cap bytes
  // rejects it, for example through a link to a larger file.
  if (!bytes || bytes->size() > cap) return std::nullopt;

  const std::optional<platform::PropertyList> value =
      platform::NSPropertyListSerialization::propertyListWithData(*bytes, nullptr);
  // A valid property list whose top level is an array or any other non-dictionary is rejected.
  if (!value || value->dictionaryValue() == nullptr) return std::nullopt;
  return *value->dictionaryValue();
}

std::optional<std::vector<v1::LaunchItem>> scanLaunchDirectories(
    const std::vector<LaunchDirectory>& directories, ExecutableInspector& inspector,
    const platform::NSFileManager& files) {
  std::vector<v1::LaunchItem> items;
  for (const LaunchDirectory& directory : directories) {
    const std::optional<std::vector<std::string>> names = listDirectory(directory.path, files);
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
      // The suffix check is case-sensitive, so "c.PLIST" is skipped; a folder named "x.plist"
      // passes here and is dropped when reading it fails.
      if (!name.ends_with(".plist")) continue;
      const std::string filePath = directory.path + "/" + name;
      const std::optional<platform::PropertyList::Dictionary> job =
          readPropertyList(filePath, kMaxPropertyListBytes, files);
      // A file that cannot be read or parsed is skipped; it does not fail the scan.
      if (!job) continue;
      const LaunchItemDefinition definition = parseLaunchItemDefinition(*job);

      v1::LaunchItem& item = items.emplace_back();
      item.set_kind(directory.kind);
      // A Linux file name may be any bytes; the identifier is text, as macOS names always are.
      item.set_identifier(platform::decodeUTF8Replacing(filePath));
      if (definition.label) item.set_label(*definition.label);
      // Optional fields are set only when the definition has them, so absent values stay unset
      // rather than empty.
      if (definition.programPath) *item.mutable_program() = inspector.facts(*definition.programPath);
      item.set_run_at_load(definition.runAtLoad);
      item.set_keep_alive(definition.keepAlive);
      item.set_disabled(definition.disabled);
      if (definition.startIntervalSeconds) {
        item.set_start_interval_seconds(*definition.startIntervalSeconds);
      }
      item.set_has_calendar_schedule(definition.hasCalendarSchedule);
    }
  }
  return items;
}

}  // namespace velk::inventory
