/*
 * Tests reading launchd job definitions from checked-in fixtures and scanning temporary launch
 * folders. It covers which files become items, their order and fields, and the inclusive size cap,
 * including through symbolic links. It also covers the failure of a folder that cannot be listed,
 * the replacement of non-UTF-8 file names and the scalar-value sort order of listings. Fixtures
 * come from the source tree's inventory/testdata folder. The scanning tests build folders under a
 * TemporaryDirectory and use a real ExecutableInspector over a fake security backend.
 */
#include "inventory/launch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inventory/launch_item_definition.h"
#include "platform/foundation/testing/temporary_directory.h"
#include "platform/security/security_backend.h"
#include "platform/security/testing/fake_security_backend.h"

namespace velk::inventory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string fixture(const std::string& name) {
  // Fixture paths are absolute, built from VELK_SOURCE_DIR, so the tests do not depend on the
  // working directory.
  return std::string(VELK_SOURCE_DIR) + "/inventory/testdata/" + name;
}

void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next line runs.
  std::ofstream(path, std::ios::binary) << content;
}

// An XML job definition of exactly `size` bytes, padded inside an ignored key.
std::string jobOfSize(const std::string& label, std::size_t size) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                           "<dict><key>Label</key><string>" + label +
                           "</string><key>Comment</key><string>";
  const std::string tail = "</string></dict></plist>\n";
  // The filler is size minus the lengths of head and tail; for size 1,048,576 the whole text is
  // exactly 1,048,576 bytes, which lands precisely on the cap.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(LaunchItemDefinitionFixtureTest, ReadsCheckedInJobDefinitions) {
  const platform::NSFileManager& files = platform::NSFileManager::defaultManager();
  struct Case {
    const char* file;
    LaunchItemDefinition expected;
  };
  // One expectation shared by the plain copy and the byte-order-mark copy of the daemon
  // definition.
  const LaunchItemDefinition daemon = {
      .label = "com.example.updater",
      .programPath = "/Library/Application Support/Example/updater",
      .runAtLoad = true,
      .keepAlive = true,
      .hasCalendarSchedule = true};
  const Case cases[] = {
      {"daemon.plist", daemon},
      {"agent.plist",
       {.label = "com.example.sync",
        .programPath = "/Applications/Example.app/Contents/MacOS/sync",
        .disabled = true,
        .startIntervalSeconds = 300u}},
      // Blank texts, a number first in the arguments, texts where booleans and numbers belong.
      {"mistyped.plist", {.disabled = true}},
      {"daemon_bom.plist", daemon},  // behind a UTF-8 byte-order mark
      // The OpenStep text format; it has only texts where XML has booleans.
      {"legacy.plist",
       {.label = "com.example.legacy",
        .programPath = "/Library/Example/bin/legacyd",
        .keepAlive = true,
        .hasCalendarSchedule = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto job = readPropertyList(fixture(c.file), kMaxPropertyListBytes, files);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(parseLaunchItemDefinition(*job), c.expected);
  }
  // A property list whose top level is an array and a file that does not exist both give nothing.
  EXPECT_FALSE(readPropertyList(fixture("array.plist"), kMaxPropertyListBytes, files));
  EXPECT_FALSE(readPropertyList(fixture("missing.plist"), kMaxPropertyListBytes, files));
}

class LaunchDirectoryTest : public ::testing::Test {
 protected:
  std::string folder(const std::string& name) {
    const std::string path = dir_.file(name);
    std::filesystem::create_directory(path);
    return path;
  }
  void copyFixture(const std::string& name, const std::string& to) {
    std::filesystem::copy_file(fixture(name), to);
  }

  platform::testing::TemporaryDirectory dir_;
  platform::testing::FakeSecurityBackend security_;
  // Declared before inspector_, so the fake backend is installed before the inspector is
  // constructed and stays installed until after it is destroyed.
  platform::ScopedSecurityBackend install_{security_};
  ExecutableInspector inspector_;
};

TEST_F(LaunchDirectoryTest, ItemsFolderByFolderInNameOrderFromPlistFilesOnly) {
  const std::string agents = folder("agents");
  const std::string daemons = folder("daemons");
  copyFixture("agent.plist", agents + "/b.plist");
  // The daemon definition goes to "a" and the agent definition to "b", the reverse of copy order,
  // so the expected order shows sorting by name.
  copyFixture("daemon.plist", agents + "/a.plist");
  // "c.PLIST" and "README" are skipped by the case-sensitive ".plist" suffix check.
  copyFixture("daemon.plist", agents + "/c.PLIST");
  copyFixture("daemon.plist", agents + "/README");
  copyFixture("array.plist", agents + "/d.plist");      // top level not a dictionary
  writeFile(agents + "/e.plist", "not a property list");
  std::filesystem::create_directory(agents + "/f.plist");  // a folder is not read
  copyFixture("agent.plist", daemons + "/z.plist");

  // The absent folder in the middle adds nothing and does not fail the scan.
  const auto items = scanLaunchDirectories(
      {{agents, v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT},
       {dir_.file("absent"), v1::LAUNCH_ITEM_KIND_USER_AGENT},
       {daemons, v1::LAUNCH_ITEM_KIND_DAEMON}},
      inspector_);
  ASSERT_TRUE(items.has_value());
  // Of the seven entries in agents, only a and b become items, plus z from daemons.
  ASSERT_EQ(items->size(), 3u);

  const v1::LaunchItem& a = (*items)[0];
  EXPECT_EQ(a.identifier(), agents + "/a.plist");
  EXPECT_EQ(a.kind(), v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT);
  EXPECT_EQ(a.label(), "com.example.updater");
  EXPECT_EQ(a.program().path(), "/Library/Application Support/Example/updater");
  EXPECT_TRUE(a.run_at_load());
  EXPECT_TRUE(a.keep_alive());
  EXPECT_FALSE(a.disabled());
  EXPECT_FALSE(a.has_start_interval_seconds());
  EXPECT_TRUE(a.has_calendar_schedule());

  const v1::LaunchItem& b = (*items)[1];
  EXPECT_EQ(b.identifier(), agents + "/b.plist");
  EXPECT_TRUE(b.disabled());
  EXPECT_EQ(b.start_interval_seconds(), 300u);
  EXPECT_FALSE(b.keep_alive());

  EXPECT_EQ((*items)[2].identifier(), daemons + "/z.plist");
  EXPECT_EQ((*items)[2].kind(), v1::LAUNCH_ITEM_KIND_DAEMON);
}

TEST_F(LaunchDirectoryTest, ItemFieldsFollowTheDefinition) {
  const std::string agents = folder("agents");
  copyFixture("mistyped.plist", agents + "/m.plist");
  const std::string program = dir_.file("tool");
  writeFile(program, "bytes");
  writeFile(agents + "/p.plist",
            "<plist version=\"1.0\"><dict><key>Program</key><string>" + program +
                "</string><key>StartInterval</key><integer>0</integer></dict></plist>");

  const auto items = scanLaunchDirectories({{agents, v1::LAUNCH_ITEM_KIND_USER_AGENT}}, inspector_);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  // Blank label and no program: both unset, not empty.
  EXPECT_FALSE((*items)[0].has_label());
  EXPECT_FALSE((*items)[0].has_program());
  EXPECT_TRUE((*items)[0].disabled());
  // The program is described by the inspector.
  EXPECT_EQ((*items)[1].program().path(), program);
  // A set-user-id fact on the program shows the inspector described the real file.
  EXPECT_TRUE((*items)[1].program().has_set_user_id());
  // A StartInterval of 0 leaves the field unset.
  EXPECT_FALSE((*items)[1].has_start_interval_seconds());
}

TEST_F(LaunchDirectoryTest, SizeCapIsInclusiveAndAppliesToLinkTargets) {
  const std::string agents = folder("agents");
  writeFile(agents + "/exact.plist", jobOfSize("exact", kMaxPropertyListBytes));
  writeFile(agents + "/over.plist", jobOfSize("over", kMaxPropertyListBytes + 1));
  writeFile(dir_.file("big"), jobOfSize("big", kMaxPropertyListBytes + 1));
  // The link's own size is small, so only the capped read, which receives cap + 1 bytes, rejects
  // the oversized target.
  ASSERT_EQ(::symlink(dir_.file("big").c_str(), (agents + "/link-big.plist").c_str()), 0);
  // A device that never ends: the read stops after the cap.
  ASSERT_EQ(::symlink("/dev/zero", (agents + "/link-zero.plist").c_str()), 0);

  const auto items = scanLaunchDirectories({{agents, v1::LAUNCH_ITEM_KIND_DAEMON}}, inspector_);
  ASSERT_TRUE(items.has_value());
  // Only "exact" survives: "over", "link-big" and "link-zero" are all dropped.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].label(), "exact");
}

TEST_F(LaunchDirectoryTest, FolderThatCannotBeListedFailsTheWholeScan) {
  const std::string agents = folder("agents");
  copyFixture("agent.plist", agents + "/a.plist");
  const std::string notFolder = dir_.file("file");
  writeFile(notFolder, "");

  // The earlier folder's item is dropped too, because a listing failure returns nothing for the
  // whole scan.
  EXPECT_FALSE(scanLaunchDirectories({{agents, v1::LAUNCH_ITEM_KIND_USER_AGENT},
                                      {notFolder, v1::LAUNCH_ITEM_KIND_DAEMON}},
                                     inspector_));
  // A regular file is not a missing folder, so listing it fails instead of giving no names.
  EXPECT_FALSE(listDirectory(notFolder, platform::NSFileManager::defaultManager()));
  const auto absent = listDirectory(dir_.file("absent"), platform::NSFileManager::defaultManager());
  ASSERT_TRUE(absent.has_value());
  EXPECT_THAT(*absent, IsEmpty());
}

TEST_F(LaunchDirectoryTest, AFileNameThatIsNotUnicodeGivesATextIdentifier) {
  const std::string agents = folder("agents");
  copyFixture("agent.plist", agents + "/bad\xff.plist");
  const auto items = scanLaunchDirectories({{agents, v1::LAUNCH_ITEM_KIND_USER_AGENT}}, inspector_);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  // The invalid byte 0xFF becomes U+FFFD in the identifier, so the rest of the path is kept.
  EXPECT_EQ((*items)[0].identifier(), agents + "/bad\uFFFD.plist");
  // The reply carrying it must decode: a text field of ill-formed UTF-8 would fail the whole decode.
  v1::LaunchItem copy;
  EXPECT_TRUE(copy.ParseFromString((*items)[0].SerializeAsString()));
}

TEST_F(LaunchDirectoryTest, NamesAreSortedByScalarValues) {
  const std::string agents = folder("agents");
  // "é" composed (U+00E9) sorts after "z"; its decomposed form sorts as the composed one.
  for (const char* name : {"z", "B", "a", "\u00e9a", "e\u0301b", ".hidden"}) {
    writeFile(agents + "/" + name, "");
  }
  const auto names = listDirectory(agents, platform::NSFileManager::defaultManager());
  ASSERT_TRUE(names.has_value());
  // "." (U+002E) and "B" (U+0042) come before "a" (U+0061); the two é names tie on their first
  // character, so "a" before "b" decides their order.
  EXPECT_THAT(*names, ElementsAre(".hidden", "B", "a", "z", "\u00e9a", "e\u0301b"));
}

}  // namespace
}  // namespace velk::inventory
