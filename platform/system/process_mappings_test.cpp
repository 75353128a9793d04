#include "platform/system/process_mappings.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/system/libproc.h"

namespace platform {
namespace {

TEST(ProcessMappingsTest, ParsesTheExecutableMappingsOfAMapsText) {
  const std::string maps =
      "55d0c0a00000-55d0c0a02000 r--p 00000000 fe:00 247134                     /usr/bin/cat\n"
      "55d0c0a02000-55d0c0a07000 r-xp 00002000 fe:00 247134                     /usr/bin/cat\n"
      "7f00aa000000-7f00aa100000 r-xp 00000000 103:02 99                        /tmp/a lib (x).so\n"
      "7f00ab000000-7f00ab001000 rwxp 00000000 00:00 0 \n"
      "7f00ac000000-7f00ac002000 r-xp 00000000 00:00 0                          [vdso]\n";
  const auto parsed = parseCodeMappings(maps);
  ASSERT_TRUE(parsed.has_value());
  const std::vector<CodeMapping> expected{
      {makedev(0xfe, 0), 247134, "/usr/bin/cat"},
      {makedev(0x103, 2), 99, "/tmp/a lib (x).so"},  // spaces belong to the path
      {0, 0, ""},                                     // anonymous executable memory
      {0, 0, "[vdso]"},
  };
  EXPECT_EQ(*parsed, expected);

  for (const std::string bad : {"55d0c0a00000-55d0c0a02000 r-xp 00000000 fe:00 1 /x",  // no newline
                                "55d0c0a00000 r-xp 00000000 fe:00 1 /x\n",               // no range
                                "0-1 r-x 0 fe:00 1 /x\n",                                // permissions
                                "0-1 r-xp 0 fe00 1 /x\n",                                // device
                                "0-1 r-xp 0 fe:00 -1 /x\n"}) {                           // inode
    EXPECT_FALSE(parseCodeMappings(bad).has_value()) << bad;
  }
}

TEST(ProcessMappingsTest, ReadsThisProcesssMappingsUntilItsTokenIsStale) {
  const auto token = LibProc::system().auditTokenForPid(::getpid());
  ASSERT_TRUE(token.has_value());
  const auto mappings = processCodeMappings(*token);
  ASSERT_TRUE(mappings.has_value());
  EXPECT_FALSE(mappings->empty());

  audit_token_t stale = *token;
  stale.val[7] ^= 1;  // another generation: a process that would have reused the ID
  EXPECT_FALSE(processCodeMappings(stale).has_value());
}

}  // namespace
}  // namespace platform
