/*
 * Tests NSBundle against bundles laid out in a temporary directory. They cover lookup through the
 * executable path, the fall-back to an empty info dictionary, executables outside the bundle
 * layout, and the main-bundle test hook.
 */
#include "platform/foundation/ns_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/testing/temporary_directory.h"

namespace platform {
namespace {

class NSBundleTest : public ::testing::Test {
 protected:
  // Lays out <dir>/Velk.app with its executable and, when given, an Info.plist.
  std::string makeBundle(const std::optional<std::string>& infoPlist) {
    const std::string bundle = dir_.file("Velk.app");
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/MacOS/velk-filter") << "program";
    // With nullopt only the executable is written, which gives the missing-Info.plist case.
    if (infoPlist) std::ofstream(bundle + "/Contents/Info.plist") << *infoPlist;
    return bundle;
  }

  // The main bundle is process-wide state, so it is cleared here even when a test stops midway,
  // keeping a fixture from leaking into later tests.
  void TearDown() override { NSBundle::setMainBundleForTesting(nullptr); }

  testing::TemporaryDirectory dir_;
};

// Has three top-level entries, the count the first test checks. NotADictionary holds a string, to
// show that type checks are left to the caller.
constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>velk-filter</string>
  <key>NetworkExtension</key><dict>
    <key>NEMachServiceName</key><string>TEAM.velk-filter</string>
  </dict>
  <key>NotADictionary</key><string>text</string>
</dict></plist>)";

TEST_F(NSBundleTest, LooksUpInfoPlistValuesOfTheBundleThatHoldsTheExecutable) {
  const std::string path = makeBundle(kInfoPlist);
  const auto bundle = NSBundle::bundleForExecutablePath(path + "/Contents/MacOS/velk-filter");
  EXPECT_EQ(bundle->bundlePath(), path);
  // The 3 entries are CFBundleIdentifier, NetworkExtension and NotADictionary.
  EXPECT_EQ(bundle->infoDictionary().size(), 3u);

  const auto extension = bundle->objectForInfoDictionaryKey("NetworkExtension");
  ASSERT_TRUE(extension.has_value());
  const PropertyList* name = extension->objectForKey("NEMachServiceName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name->stringValue(), "TEAM.velk-filter");

  // An entry of another type comes back as it is; the caller checks the type.
  const auto wrongType = bundle->objectForInfoDictionaryKey("NotADictionary");
  ASSERT_TRUE(wrongType.has_value());
  EXPECT_EQ(wrongType->dictionaryValue(), nullptr);
  EXPECT_FALSE(bundle->objectForInfoDictionaryKey("Missing").has_value());
  // Key lookup is case-sensitive, so the lower-case spelling finds nothing.
  EXPECT_FALSE(bundle->objectForInfoDictionaryKey("networkextension").has_value());
}

TEST_F(NSBundleTest, WithoutAUsableInfoPlistTheInfoDictionaryIsEmpty) {
  const struct {
    const char* what;
    std::optional<std::string> content;
  } cases[] = {
      {"no Info.plist", std::nullopt},
      {"not a property list", "garbage"},
      {"a top-level array", "<plist><array><string>NetworkExtension</string></array></plist>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rebuilds the bundle from scratch, so an Info.plist written by an earlier case
    // cannot remain for the no-Info.plist case.
    std::filesystem::remove_all(dir_.file("Velk.app"));
    const auto bundle = NSBundle::bundleWithPath(makeBundle(c.content));
    EXPECT_TRUE(bundle->infoDictionary().empty());
    EXPECT_FALSE(bundle->objectForInfoDictionaryKey("NetworkExtension").has_value());
  }
}

// The executable is never created; outside the bundle layout only the path's components are looked
// at.
TEST_F(NSBundleTest, AnExecutableOutsideABundleHasItsFolderAsBundle) {
  const auto bundle = NSBundle::bundleForExecutablePath(dir_.file("bin/tool"));
  EXPECT_EQ(bundle->bundlePath(), dir_.file("bin"));
  EXPECT_TRUE(bundle->infoDictionary().empty());
}

TEST_F(NSBundleTest, TestsCanPointTheMainBundleAtAFixture) {
  const auto own = NSBundle::mainBundle();
  // The test binary does not sit in a bundle layout, so its main bundle is its own folder;
  // canonical resolves the same link that readlink reads.
  EXPECT_EQ(own->bundlePath(), std::filesystem::canonical("/proc/self/exe").parent_path().string());

  const auto fixture = NSBundle::bundleWithPath(makeBundle(kInfoPlist));
  NSBundle::setMainBundleForTesting(fixture);
  EXPECT_EQ(NSBundle::mainBundle(), fixture);
  EXPECT_TRUE(NSBundle::mainBundle()->objectForInfoDictionaryKey("NetworkExtension").has_value());

  // Clearing the slot makes the next mainBundle() rebuild from /proc/self/exe, which gives the
  // same path as before the fixture was set.
  NSBundle::setMainBundleForTesting(nullptr);
  EXPECT_EQ(NSBundle::mainBundle()->bundlePath(), own->bundlePath());
}

}  // namespace
}  // namespace platform
