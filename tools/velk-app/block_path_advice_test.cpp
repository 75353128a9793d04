#include "tools/velk-app/block_path_advice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velk::tools {
namespace {

// A folder with a program, a link to it, a folder holding a link to a folder, and links that
// lead nowhere or to a system program; removed afterwards.
class BlockPathAdviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-block-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = std::filesystem::canonical(pattern).string();
    std::ofstream(root_ + "/program") << "x";
    std::filesystem::create_directory(root_ + "/folder");
    std::filesystem::create_directory_symlink(root_ + "/folder", root_ + "/linked-folder");
    std::ofstream(root_ + "/folder/tool") << "x";
    std::filesystem::create_symlink(root_ + "/program", root_ + "/link");
    std::filesystem::create_symlink(root_ + "/gone", root_ + "/dangling");
    std::filesystem::create_symlink("/bin/sh", root_ + "/to-system");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
};

TEST_F(BlockPathAdviceTest, WarnsWhenTheFilterWillNotBlockTheProgramMeant) {
  struct Case {
    std::string path;
    std::vector<std::string> warnings;  // a fixed text each warning holds, in order
  };
  const std::vector<Case> cases = {
      {root_ + "/program", {}},
      {"/usr/bin/sleep", {"leaves it out of its block list: programs under /usr/ belong"}},
      {"/usr/local/bin/velk-none", {"no file is there now"}},
      {root_ + "/link", {"it is a symbolic link to " + root_ + "/program: a program started"}},
      {root_ + "/linked-folder/tool",
       {"it lies under a symbolic link; the file is " + root_ + "/folder/tool"}},
      {root_ + "/dangling", {"it is a symbolic link to " + root_ + "/gone, where there is no file"}},
      {root_ + "/folder", {"it is a folder"}},
      {root_ + "/gone", {"no file is there now"}},
      {root_ + "/sl\xEF\xBF\xBDp", {"it holds U+FFFD", "no file is there now"}},
  };
  for (const Case& c : cases) {
    const BlockPathAdvice advice = adviseBlockPath(c.path);
    EXPECT_FALSE(advice.refusal.has_value()) << c.path;
    ASSERT_EQ(advice.warnings.size(), c.warnings.size()) << c.path;
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(advice.warnings[i].find(c.warnings[i]), std::string::npos)
          << c.path << ": " << advice.warnings[i];
    }
  }
  // A link to a system program: the file it leads to is named, and said to be one the filter
  // never blocks.
  const BlockPathAdvice toSystem = adviseBlockPath(root_ + "/to-system");
  ASSERT_EQ(toSystem.warnings.size(), 1u);
  EXPECT_NE(toSystem.warnings[0].find(std::filesystem::canonical("/bin/sh").string() + ": a"),
            std::string::npos)
      << toSystem.warnings[0];
  EXPECT_TRUE(toSystem.warnings[0].ends_with("(a path the filter never blocks)"))
      << toSystem.warnings[0];
}

TEST_F(BlockPathAdviceTest, RefusesAPathThatIsNotUtf8AndNamesTheByte) {
  const BlockPathAdvice advice = adviseBlockPath("/opt/sl\xFFp");
  ASSERT_TRUE(advice.refusal.has_value());
  EXPECT_NE(advice.refusal->find("the byte \\xff at offset 7 is not UTF-8"), std::string::npos)
      << *advice.refusal;
  EXPECT_TRUE(advice.warnings.empty());
}

// The filter keeps one program per composed path, and none for a path it leaves out; velk-app
// counts and names them alike.
TEST(SameProgramTest, PathsTheFilterTakesForOneProgramAreNamedAndCountedOnce) {
  const std::string composed = "/opt/caf\xC3\xA9";
  const std::string decomposed = "/opt/cafe\xCC\x81";
  const std::vector<std::string> earlier = {"/usr/bin/sleep", composed, "/opt/tool"};
  const struct {
    std::string path;
    std::optional<std::string> same;
  } cases[] = {
      {decomposed, composed},
      {"/opt/tool", "/opt/tool"},
      {"/usr/bin/sleep", std::nullopt},  // left out: no program to be the same as
      {"/opt/Tool", std::nullopt},
      {"/opt/caf\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sameProgramAs(c.path, earlier), c.same) << c.path;
  EXPECT_EQ(programsKept({composed, decomposed, "/usr/bin/sleep", "/opt/tool", "/opt/tool"}), 2u);
  EXPECT_EQ(programsKept({}), 0u);
}

TEST(PrintablePathTest, EscapesWhatIsNotTextAndKeepsUtf8) {
  EXPECT_EQ(printablePath("/opt/sl\xC3\xA9" "ep"), "/opt/sl\xC3\xA9" "ep");
  EXPECT_EQ(printablePath("/opt/sl\xFFp"), "/opt/sl\\xffp");
  EXPECT_EQ(printablePath("/opt/a\nb\x7f"), "/opt/a\\x0ab\\x7f");
  EXPECT_EQ(printablePath("/opt/\xE2\x82"), "/opt/\\xe2\\x82");  // a cut sequence
}

}  // namespace
}  // namespace velk::tools
