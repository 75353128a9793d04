/*
 * Tests prepareRequest against a fake process table in which only kLivePid runs, and once against
 * the real system. The first two tests are tables: accepted lines paired with the exact request
 * expected to be sent, and refused lines paired with a piece of the refusal that must appear. The
 * expected process= text is built by tokenHex from the same token the fake returns, so these
 * tables check the rewrite rather than the token bytes. The last test goes through the real
 * LibProc: the token of the test's own process must come back out of the parsed request.
 */
#include "tools/velk-flow-source/prepared_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/network_extension/flow_source_request.h"
#include "platform/system/testing/audit_token_builder.h"

namespace velk::tools {
namespace {

// The pid the fake treats as running; 4243 and every other pid get no token.
constexpr pid_t kLivePid = 4242;

// Processes as the system would see them: only kLivePid runs, in generation 0x01020304.
class OneProcess : public platform::LibProc {
 public:
  std::optional<platform::audit_token_t> auditTokenForPid(pid_t pid) const override {
    if (pid != kLivePid) return std::nullopt;
    return platform::testing::makeAuditToken(pid, 0x01020304);
  }
};

const std::string kId = "id=0A1B2C3D-4E5F-6789-ABCD-EF0123456789";

// Writes each token byte as two uppercase hex digits, high half first, so byte 0x3C gives "3C".
// The accepted cases hold only if hexEncode writes the same case.
std::string tokenHex(pid_t pid, std::uint32_t generation) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t byte :
       platform::auditTokenBytes(platform::testing::makeAuditToken(pid, generation))) {
    out += {kHex[byte >> 4], kHex[byte & 0x0F]};
  }
  return out;
}

TEST(PreparedRequestTest, APidBecomesTheAuditTokenOfThatProcess) {
  const OneProcess processes;
  const std::string token = tokenHex(kLivePid, 0x01020304);
  // Each `sent` is the exact text expected after the pid rewrite and the rejoin with single
  // spaces, as in the report case whose double blank comes out as one.
  const struct {
    std::string line;
    std::string sent;
  } cases[] = {
      {"flow " + kId + " pid=4242 host=192.0.2.1 port=443",
       "flow " + kId + " process=" + token + " host=192.0.2.1 port=443"},
      {"report event=3 out=1 in=2 pid=4242  " + kId,  // a double blank is one separator
       "report event=3 out=1 in=2 process=" + token + " " + kId},
      {"flow " + kId + " socket=0 app=00", "flow " + kId + " socket=0 app=00"},
      {"flow " + kId + " host=h port=0", "flow " + kId + " host=h port=0"},
      {"flow " + kId + " direction=0", "flow " + kId + " direction=0"},  // the range's ends
      {"report event=4 out=1 in=2 direction=2 " + kId,
       "report event=4 out=1 in=2 direction=2 " + kId},
      {"stop 3", "stop 3"},
  };
  // ASSERT stops at the first refused case and prints its line and refusal, since there would be
  // no line to compare.
  for (const auto& c : cases) {
    const PreparedRequest request = prepareRequest(c.line, processes);
    ASSERT_TRUE(request.line) << c.line << ": " << request.refusal;
    EXPECT_EQ(*request.line, c.sent);
  }
}

TEST(PreparedRequestTest, RefusesWhatTheSystemWouldNeverDeliverAndSaysWhy) {
  const OneProcess processes;
  // A reason is only a piece of the refusal, just enough to tell that case's check from the
  // others.
  const struct {
    std::string line;
    std::string reason;  // a piece of the refusal
  } cases[] = {
      {"flow " + kId + " pid=4243", "no running process has the ID 4243"},
      {"flow " + kId + " pid=0", "not a process ID"},
      {"flow " + kId + " pid=12x", "not a process ID"},
      {"flow " + kId + " pid=", "not a process ID"},
      {"flow " + kId + " pid=99999999999", "not a process ID"},
      {"flow " + kId + " pid=4242 pid=4242", "\"pid\" is given twice"},
      {"flow " + kId + " pid=4242 process=00", "pid and process both name the process"},
      {"flow " + kId + " host=h port=99999", "port: not a number from 0 to 65535"},
      {"flow " + kId + " host=h port=-1", "port: not a number from 0 to 65535"},
      {"flow " + kId + " host=h port=https", "port: not a number from 0 to 65535"},
      {"report event=3 out=1 in=2 " + kId + " host=h port=70000", "port: not a number"},
      {"flow " + kId + " direction=7", "direction: 7 is no direction (0 any, 1 inbound, 2"},
      {"flow " + kId + " direction=-1", "direction: -1 is no direction"},
      {"report event=9 out=1 in=2 noflow", "event: 9 is no report event (1 new flow"},
      {"report event=0 out=1 in=2 " + kId, "event: 0 is no report event"},
      {"flow id=nope pid=4242", "\"nope\" is not a UUID"},  // the parser's own reason
      {"start pid=4242", "start takes nothing after it"},
  };
  // EXPECT keeps going, so every failing case is shown; a refusal only has to contain the piece.
  for (const auto& c : cases) {
    const PreparedRequest request = prepareRequest(c.line, processes);
    EXPECT_FALSE(request.line) << c.line;
    EXPECT_NE(request.refusal.find(c.reason), std::string::npos)
        << c.line << " gave: " << request.refusal;
  }
}

// Uses the real process table with this test's own pid, which is surely running while the test
// runs.
TEST(PreparedRequestTest, TheSystemTokenOfALiveProcessIsTheOneTheLayerMakes) {
  const auto& system = platform::LibProc::system();
  const auto own = system.auditTokenForPid(::getpid());
  // Without a token for its own process the round trip cannot be checked, so the test stops here.
  ASSERT_TRUE(own);
  const PreparedRequest request =
      prepareRequest("flow " + kId + " pid=" + std::to_string(::getpid()), system);
  ASSERT_TRUE(request.line) << request.refusal;
  // Parsing the sent line back and reading the flow's source process token checks that the hex
  // written by prepareRequest decodes to the very bytes the system layer returned.
  const auto parsed = platform::parseFlowSourceRequest(*request.line);
  ASSERT_TRUE(parsed);
  const auto bytes = platform::auditTokenBytes(*own);
  EXPECT_EQ(std::get<platform::FlowSourceNewFlow>(*parsed).flow->sourceProcessAuditToken(),
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace
}  // namespace velk::tools
