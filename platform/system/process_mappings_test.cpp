#include "platform/system/process_mappings.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/system/libproc.h"
#include "platform/system/testing/code_rewrite.h"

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

// An smaps entry: the mapping's line and the counters the kernel writes below it.
std::string entry(const std::string& mapping, const std::string& counters) {
  return mapping + "\n" + "Size:                 20 kB\n" + "Private_Clean:         8 kB\n" +
         counters + "VmFlags: rd ex mr mw me \n";
}

TEST(ProcessMappingsTest, TellsMappingsWhosePagesTheProcessWrote) {
  const std::string library = "7f0000000000-7f0000005000 r-xp 00000000 fe:00 42 /usr/lib/libz.so";
  struct Case {
    const char* what;
    std::string counters;
    bool written;
  };
  const Case cases[] = {
      {"nothing written", "Private_Dirty:         0 kB\nAnonymous:             0 kB\nSwap:  0 kB\n", false},
      {"a copy in memory", "Anonymous:             4 kB\nSwap:                  0 kB\n", true},
      {"a copy swapped out", "Anonymous:             0 kB\nSwap:                  4 kB\n", true},
      // A page of the file waiting to be written back to the disk counts as dirty too.
      {"the file's own dirty page", "Private_Dirty:         4 kB\nAnonymous:             0 kB\n", false},
  };
  for (const Case& c : cases) {
    // Data written in a mapping that is not executable is the process's business.
    const std::string text =
        entry(library, c.counters) +
        entry("7f0000005000-7f0000006000 rw-p 00005000 fe:00 42 /usr/lib/libz.so",
              "Anonymous:             4 kB\n");
    const auto parsed = parseCodeMappings(text);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    const std::vector<CodeMapping> expected{{makedev(0xfe, 0), 42, "/usr/lib/libz.so", c.written}};
    EXPECT_EQ(*parsed, expected) << c.what;
  }

  for (const std::string& bad : {"Anonymous:             4 kB\n" + entry(library, ""),  // above any mapping
                                entry(library, "Anonymous:             x kB\n"),
                                entry(library, "Anonymous:             4\n"),
                                entry(library, "Swap:                  4 kB 4\n")}) {
    EXPECT_FALSE(parseCodeMappings(bad).has_value()) << bad;
  }
}

TEST(ProcessMappingsTest, ReadsATextInPiecesAsWhole) {
  const std::string text =
      entry("7f0000000000-7f0000005000 r-xp 00000000 fe:00 42 /usr/lib/a b.so", "Anonymous: 4 kB\n") +
      entry("7f0000005000-7f0000006000 r-xp 00000000 00:00 0 [vdso]", "Swap: 0 kB\n");
  const auto whole = parseCodeMappings(text);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 2u);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    CodeMappingsParser parser;
    parser.feed(std::string_view(text).substr(0, cut));
    parser.feed(std::string_view(text).substr(cut));
    EXPECT_EQ(parser.finish(), whole) << "cut at " << cut;
  }

  // A line longer than any the kernel writes is refused however it comes: whole, or in pieces.
  const std::string longLine =
      "7f0000000000-7f0000005000 r-xp 00000000 fe:00 42 /" + std::string(40 * 1024, 'p') + "\n";
  EXPECT_FALSE(parseCodeMappings(longLine).has_value()) << "in one piece";
  CodeMappingsParser inPieces;
  for (std::size_t at = 0; at < longLine.size(); at += 1000) inPieces.feed(std::string_view(longLine).substr(at, 1000));
  EXPECT_FALSE(inPieces.finish().has_value()) << "in pieces";

  // Nor is a line that never ends waited for.
  CodeMappingsParser endless;
  const std::string piece(4096, 'a');
  bool accepted = true;
  for (int i = 0; i < 64 && accepted; ++i) accepted = endless.feed(piece);
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(endless.finish().has_value());
}

// A process chooses how many mappings it has: a list longer than any real program's is refused
// as soon as its reading passes the bound, whatever follows.
TEST(ProcessMappingsTest, RefusesAListOfMoreMappingsThanTheBound) {
  std::string text;
  for (std::size_t i = 0; i < kMaxCodeMappingListEntries; ++i) {
    text += entry("7f0000000000-7f0000001000 rw-p 00000000 00:00 0", "Anonymous: 4 kB\n");
  }
  EXPECT_TRUE(parseCodeMappings(text).has_value()) << "at the bound";
  CodeMappingsParser parser;
  EXPECT_TRUE(parser.feed(text));
  EXPECT_FALSE(parser.feed("7f0000000000-7f0000001000 rw-p 00000000 00:00 0\n")) << "one more";
  EXPECT_FALSE(parser.finish().has_value());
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

TEST(ProcessMappingsTest, SeesCodeThisProcessWroteIntoALibrary) {
  const auto token = LibProc::system().auditTokenForPid(::getpid());
  ASSERT_TRUE(token.has_value());
  const auto before = processCodeMappings(*token);
  ASSERT_TRUE(before.has_value());
  for (const CodeMapping& mapping : *before) {
    EXPECT_FALSE(mapping.written) << mapping.path << ": nothing was written yet";
  }

  struct Case {
    const char* what;
    testing::CodeRewrite how;
  };
  const Case cases[] = {{"mprotect and a store", testing::CodeRewrite::kMprotect},
                        {"/proc/self/mem", testing::CodeRewrite::kProcMem}};
  // Each writes into another library, so that each is seen on its own.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto library = testing::rewriteLibraryCode(cases[i].how, static_cast<int>(i));
    ASSERT_TRUE(library.has_value()) << cases[i].what << ": " << std::strerror(errno);
    const auto after = processCodeMappings(*token);
    ASSERT_TRUE(after.has_value());
    std::size_t written = 0;
    bool seen = false;
    for (const CodeMapping& mapping : *after) {
      written += mapping.written ? 1 : 0;
      seen = seen || (mapping.written && mapping.path == *library);
    }
    EXPECT_TRUE(seen) << cases[i].what << " into " << *library;
    EXPECT_EQ(written, i + 1) << cases[i].what;
  }
}

}  // namespace
}  // namespace platform
