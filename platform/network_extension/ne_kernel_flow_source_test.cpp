/*
 * Tests the kernel flow source with a scripted queue, resolver, reporter, tool runner and clock,
 * and then once against real netfilter rules in a network namespace of its own. Scene wires a
 * JudgingProvider into a session and into the source; the provider drops every flow whose process
 * token carries ID 666. Most tests call judge() directly on hand-built IPv4 and IPv6 TCP SYN or
 * UDP headers. The batch test runs the reading thread and decodes the netlink verdict messages it
 * sent. The kernel test skips when it lacks privileges or iptables-nft-restore.
 */
#include "platform/network_extension/ne_kernel_flow_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/system/testing/audit_token_builder.h"
#include "platform/system/testing/loopback_sockets.h"
#include "platform/system/testing/network_namespace.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Serves both as the rule set's drop mark and as the mark expected on drop answers, so both uses
// must share this constant.
constexpr std::uint32_t kDropMark = 0x7e1c0042;

// A TCP SYN or a UDP datagram from `source`:`sourcePort` to `destination`:`destinationPort`.
Bytes packet(int family, std::uint8_t protocol, const char* source, std::uint16_t sourcePort,
             const char* destination, std::uint16_t destinationPort) {
  // Header sizes without options: IPv4 20 and IPv6 40 bytes, TCP 20 and UDP 8, so an IPv4 TCP SYN
  // is 40 bytes.
  const std::size_t ip = family == AF_INET ? 20 : 40;
  const std::size_t transport = protocol == IPPROTO_TCP ? 20 : 8;
  Bytes bytes(ip + transport, 0);
  if (family == AF_INET) {
    // Version 4 with a 5-word (20-byte) header; byte 3 is the low byte of the total length, which
    // is enough because the packet is at most 48 bytes. The protocol goes in byte 9 and the
    // addresses at bytes 12 and 16.
    bytes[0] = 0x45;
    bytes[3] = static_cast<std::uint8_t>(bytes.size());
    bytes[9] = protocol;
    ::inet_pton(AF_INET, source, &bytes[12]);
    ::inet_pton(AF_INET, destination, &bytes[16]);
  } else {
    // Version 6; byte 5 is the low byte of the payload length (the transport header alone), byte 6
    // is the next-header protocol, and the addresses start at bytes 8 and 24.
    bytes[0] = 0x60;
    bytes[5] = static_cast<std::uint8_t>(transport);
    bytes[6] = protocol;
    ::inet_pton(AF_INET6, source, &bytes[8]);
    ::inet_pton(AF_INET6, destination, &bytes[24]);
  }
  // TCP and UDP both begin with the source and destination ports in network byte order.
  bytes[ip] = static_cast<std::uint8_t>(sourcePort >> 8);
  bytes[ip + 1] = static_cast<std::uint8_t>(sourcePort);
  bytes[ip + 2] = static_cast<std::uint8_t>(destinationPort >> 8);
  bytes[ip + 3] = static_cast<std::uint8_t>(destinationPort);
  // Byte 13 of the TCP header holds the flags; 0x02 alone marks a SYN.
  if (protocol == IPPROTO_TCP) bytes[ip + 13] = 0x02;
  return bytes;
}

// Defaults give an outbound packet with ID 1 and no mark.
QueuedPacket queued(const Bytes& bytes, std::uint8_t hook = NF_INET_LOCAL_OUT,
                    std::uint32_t id = 1, std::uint32_t mark = 0) {
  return QueuedPacket{id, hook, mark, bytes};
}

// Answers with the owner placed for the flow's local port; counts the questions.
class PlacedResolver final : public SocketOwnerResolver {
 public:
  // Owners are looked up by local port alone, so two flows from the same local port share one
  // owner and cookie whatever their remote end.
  std::optional<SocketOwner> ownerOf(const FlowTuple& flow) override {
    const std::lock_guard guard(lock);
    ++questions;
    const auto found = owners.find(flow.localPort);
    if (found == owners.end()) return std::nullopt;
    return found->second;
  }
  std::mutex lock;
  std::map<std::uint16_t, SocketOwner> owners;  // guarded by lock
  int questions = 0;                            // guarded by lock
};

// Drops flows of the process with ID 666, allows the others with reports; keeps every flow.
class JudgingProvider final : public NEFilterDataProvider {
 public:
  // No rules and the filter-data default action, so every new flow reaches handleNewFlow().
  void startFilterWithCompletionHandler(NEErrorCompletion completion) override {
    applySettings(NEFilterSettings::initWithRules({}, NEFilterActionFilterData), std::move(completion));
  }
  void stopFilterWithReason(NEProviderStopReason, std::function<void()> completion) override {
    completion();
  }
  NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<const NEFilterFlow>& flow) override {
    const std::lock_guard guard(lock);
    flows.push_back(std::dynamic_pointer_cast<const NEFilterSocketFlow>(flow));
    const auto& token = flow->sourceProcessAuditToken();
    // A token with process ID 666 is dropped; a flow with no token is allowed, like any other.
    if (token && audit_token_to_pid(*auditTokenFromBytes(*token)) == 666) {
      return NEFilterNewFlowVerdict::dropVerdict();
    }
    auto verdict = NEFilterNewFlowVerdict::allowVerdict();
    // Allows ask for reports, so the source hands each freshly allowed flow to the reporter.
    verdict.setShouldReport(true);
    verdict.setStatisticsReportFrequency(NEFilterReportFrequencyMedium);
    return verdict;
  }
  void handleReport(const NEFilterReport&) override {}

  std::size_t flowCount() {
    const std::lock_guard guard(lock);
    return flows.size();
  }
  std::mutex lock;
  std::vector<std::shared_ptr<const NEFilterSocketFlow>> flows;  // guarded by lock
};

// Records the tuple and the socket cookie of each handover, with 0 standing for a flow without an
// owner.
class CountingReporter final : public NEFlowReporter {
 public:
  void flowAllowed(const std::shared_ptr<const NEFilterSocketFlow>&, const FlowTuple& tuple,
                   const SocketOwner* owner, const NEFilterNewFlowVerdict&) override {
    tuples.push_back(tuple);
    cookies.push_back(owner ? owner->cookie : 0);
  }
  std::vector<FlowTuple> tuples;
  std::vector<std::uint64_t> cookies;
};

// Packets handed out batch by batch; verdicts kept. receive() waits once the batches are used.
class ScriptedQueue final : public PacketQueue {
 public:
  std::uint16_t queueNumber() const override { return 7; }
  // Blocks until a batch is queued or wake() is called; a wake with no batch returns an empty
  // batch and clears woken, so the source's loop gets to check its stop flag.
  std::vector<QueuedPacket> receive() override {
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return woken || !batches.empty(); });
    if (batches.empty()) {
      woken = false;
      return {};
    }
    auto batch = std::move(batches.front());
    batches.pop_front();
    return batch;
  }
  // Notifies the waiters so that a test waiting on changed re-reads the verdicts sent so far.
  bool send(std::span<const std::uint8_t> verdicts) override {
    const std::lock_guard guard(lock);
    sent.insert(sent.end(), verdicts.begin(), verdicts.end());
    changed.notify_all();
    return true;
  }
  void wake() override {
    const std::lock_guard guard(lock);
    woken = true;
    changed.notify_all();
  }
  // Always 0, so the missed-packet log in the source never fires here.
  std::uint64_t missedPackets() const override { return 0; }

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<QueuedPacket>> batches;  // guarded by lock
  Bytes sent;                                     // guarded by lock
  bool woken = false;                             // guarded by lock
};

// Stands in for the iptables tools: every restore input is kept, and save shows the chain only
// once the last restore created it, so a removal has something to delete.
struct Tools {
  std::vector<std::string> restores;
  KernelFlowRules::ToolRunner runner() {
    return [this](const std::string& path, const std::vector<std::string>&, std::string_view input) {
      KernelFlowRules::ToolOutcome outcome;
      outcome.status = 0;
      if (path.ends_with("save")) {
        // What the last restore left: the chain exists once something was installed.
        if (!restores.empty() && restores.back().find(":velk ") != std::string::npos) {
          outcome.output = "*mangle\n:velk - [0:0]\n[3:0] -A velk -p tcp -j NFQUEUE --queue-num 7\n";
        }
      } else {
        restores.emplace_back(input);
      }
      return outcome;
    };
  }
};

struct Scene {
  std::shared_ptr<JudgingProvider> provider = std::make_shared<JudgingProvider>();
  std::shared_ptr<NEFilterSession> session = std::make_shared<NEFilterSession>(provider);
  std::shared_ptr<PlacedResolver> resolver = std::make_shared<PlacedResolver>();
  std::shared_ptr<CountingReporter> reporter = std::make_shared<CountingReporter>();
  ScriptedQueue* queue = nullptr;
  Tools tools;
  // The source's clock; tests move it forward by hand to age cached verdicts.
  NEKernelFlowSource::Clock::time_point now{};
  std::unique_ptr<NEKernelFlowSource> source;

  Scene() {
    auto fakeQueue = std::make_unique<ScriptedQueue>();
    queue = fakeQueue.get();
    NEKernelFlowSource::Parts parts;
    parts.session = session;
    parts.queue = std::move(fakeQueue);
    parts.resolver = resolver;
    parts.rules = std::make_unique<KernelFlowRules>(KernelFlowRuleSet{"velk", 7, kDropMark},
                                                    tools.runner());
    // The clock and the tool runner point into this Scene; source is declared last, so it is
    // destroyed before the members they use.
    parts.clock = [this] { return now; };
    parts.reporter = reporter;
    source = std::make_unique<NEKernelFlowSource>(std::move(parts));
  }
  // A pid of nullopt leaves the process unset, standing for a socket whose process is gone.
  void own(std::uint16_t localPort, std::uint64_t cookie, std::optional<pid_t> pid) {
    SocketOwner owner;
    owner.cookie = cookie;
    if (pid) owner.process = testing::makeAuditToken(*pid, 9);
    const std::lock_guard guard(resolver->lock);
    resolver->owners[localPort] = owner;
  }
};

const NEKernelFlowSource::Answer kPass{QueueVerdict::kAccept, std::nullopt};
// A drop answer lets the packet go on with the mark so the reject rule turns it away; only a
// returning marked packet is dropped by the kernel.
const NEKernelFlowSource::Answer kTurnAway{QueueVerdict::kAccept, kDropMark};

// Three flows, none from process 666, so all are allowed: an owned outbound one, an inbound one
// owned through local port 53 without a process, and one whose local port 41000 has no owner. The
// reporter gets cookies 1, 2 and then 0 for the ownerless flow.
TEST(NEKernelFlowSourceTest, MakesASocketFlowOfEachPacketWithItsOwnersToken) {
  Scene scene;
  ASSERT_EQ(scene.session->start().outcome, NEFilterSession::StartOutcome::kStarted);
  scene.own(40000, 1, 100);
  scene.own(53, 2, std::nullopt);  // a socket whose process is gone
  struct Case {
    const char* what;
    QueuedPacket packet;
    NETrafficDirection direction;
    int family;
    int type;
    int protocol;
    std::string host;
    std::string port;
    std::optional<pid_t> pid;
  };
  const Bytes out4 = packet(AF_INET, IPPROTO_TCP, "10.0.0.1", 40000, "10.0.0.2", 443);
  const Bytes in6 = packet(AF_INET6, IPPROTO_UDP, "fd00::9", 5353, "fd00::1", 53);
  const Bytes unowned = packet(AF_INET, IPPROTO_UDP, "10.0.0.1", 41000, "10.0.0.3", 123);
  const std::vector<Case> cases = {
      {"outbound TCP over IPv4", queued(out4), NETrafficDirectionOutbound, AF_INET, SOCK_STREAM,
       IPPROTO_TCP, "10.0.0.2", "443", 100},
      {"inbound UDP over IPv6: the remote end is the sender", queued(in6, NF_INET_LOCAL_IN),
       NETrafficDirectionInbound, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "fd00::9", "5353",
       std::nullopt},
      {"no socket", queued(unowned), NETrafficDirectionOutbound, AF_INET, SOCK_DGRAM, IPPROTO_UDP,
       "10.0.0.3", "123", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = scene.provider->flowCount();
    EXPECT_EQ(scene.source->judge(c.packet), kPass);
    ASSERT_EQ(scene.provider->flowCount(), before + 1);
    const auto& flow = scene.provider->flows.back();
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->direction(), c.direction);
    EXPECT_EQ(flow->socketFamily(), c.family);
    EXPECT_EQ(flow->socketType(), c.type);
    EXPECT_EQ(flow->socketProtocol(), c.protocol);
    const auto endpoint = std::dynamic_pointer_cast<const NWHostEndpoint>(flow->remoteEndpoint());
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->hostname(), c.host);
    EXPECT_EQ(endpoint->port(), c.port);
    EXPECT_EQ(nw_endpoint_copy_address_string(flow->remoteFlowEndpoint()), c.host);
    EXPECT_EQ(flow->sourceAppAuditToken(), std::nullopt);
    if (c.pid) {
      const auto bytes = auditTokenBytes(testing::makeAuditToken(*c.pid, 9));
      EXPECT_EQ(flow->sourceProcessAuditToken(), Bytes(bytes.begin(), bytes.end()));
    } else {
      EXPECT_EQ(flow->sourceProcessAuditToken(), std::nullopt);
    }
  }
  const auto statistics = scene.source->statistics();
  EXPECT_EQ(statistics.flows, 3u);
  EXPECT_EQ(statistics.withoutProcess, 1u);
  EXPECT_EQ(statistics.withoutSocket, 1u);
  // Every allowed flow that asked for reports was handed over, with its socket.
  EXPECT_EQ(scene.reporter->cookies, (std::vector<std::uint64_t>{1, 2, 0}));
}

// At time 0, blocked and allowed are asked (2 flows). At 9 s both are answered from the cache
// (cached 2). otherSocket has another cookie and otherRemote another port, so each is asked (4).
// At 10 s blocked's verdict has expired and is asked again (5). Drops are blocked three times plus
// otherSocket and otherRemote, 5 in all, and only the first allow is reported.
TEST(NEKernelFlowSourceTest, ARetriedFlowGetsItsVerdictAgainWithoutAskingTheProvider) {
  Scene scene;
  ASSERT_EQ(scene.session->start().outcome, NEFilterSession::StartOutcome::kStarted);
  scene.own(40000, 1, 666);
  scene.own(40001, 2, 666);
  scene.own(40002, 3, 100);
  const Bytes blocked = packet(AF_INET, IPPROTO_TCP, "10.0.0.1", 40000, "10.0.0.2", 443);
  const Bytes otherSocket = packet(AF_INET, IPPROTO_TCP, "10.0.0.1", 40001, "10.0.0.2", 443);
  const Bytes otherRemote = packet(AF_INET, IPPROTO_TCP, "10.0.0.1", 40000, "10.0.0.2", 444);
  const Bytes allowed = packet(AF_INET, IPPROTO_TCP, "10.0.0.1", 40002, "10.0.0.2", 443);

  EXPECT_EQ(scene.source->judge(queued(blocked)), kTurnAway);
  EXPECT_EQ(scene.source->judge(queued(allowed)), kPass);
  scene.now += std::chrono::seconds(9);
  EXPECT_EQ(scene.source->judge(queued(blocked)), kTurnAway) << "a retry";
  EXPECT_EQ(scene.source->judge(queued(allowed)), kPass) << "a retransmitted SYN";
  EXPECT_EQ(scene.provider->flowCount(), 2u);
  EXPECT_EQ(scene.source->judge(queued(otherSocket)), kTurnAway);
  EXPECT_EQ(scene.source->judge(queued(otherRemote)), kTurnAway);
  EXPECT_EQ(scene.provider->flowCount(), 4u) << "another socket or remote end is another flow";
  scene.now += std::chrono::seconds(1);
  EXPECT_EQ(scene.source->judge(queued(blocked)), kTurnAway);
  EXPECT_EQ(scene.provider->flowCount(), 5u) << "asked again once the verdict is 10 s old";
  const auto statistics = scene.source->statistics();
  EXPECT_EQ(statistics.cached, 2u);
  EXPECT_EQ(statistics.drops, 5u);
  EXPECT_EQ(scene.reporter->tuples.size(), 1u) << "a cached allow is not handed over again";
}

// Before start the session gives no verdict (notRunning 1). The 2-byte packet and the FORWARD hook
// both count as unreadable (2). The marked packet returns a kernel drop without reaching the
// provider.
TEST(NEKernelFlowSourceTest, LetsPassWhatItCannotOrNeedNotJudge) {
  Scene scene;
  scene.own(40000, 1, 666);
  const Bytes blocked = packet(AF_INET, IPPROTO_TCP, "10.0.0.1", 40000, "10.0.0.2", 443);
  EXPECT_EQ(scene.source->judge(queued(blocked)), kPass) << "the filter does not run";
  ASSERT_EQ(scene.session->start().outcome, NEFilterSession::StartOutcome::kStarted);
  EXPECT_EQ(scene.source->judge(queued(Bytes{0x45, 0x00})), kPass) << "unreadable";
  EXPECT_EQ(scene.source->judge(queued(blocked, NF_INET_FORWARD)), kPass) << "not ours";
  // Back with our mark: the reject rule is gone; never judged twice.
  EXPECT_EQ(scene.source->judge(queued(blocked, NF_INET_LOCAL_OUT, 1, kDropMark)),
            (NEKernelFlowSource::Answer{QueueVerdict::kDrop, std::nullopt}));
  EXPECT_EQ(scene.provider->flowCount(), 0u);
  const auto statistics = scene.source->statistics();
  EXPECT_EQ(statistics.notRunning, 1u);
  EXPECT_EQ(statistics.unreadable, 2u);
}

// Counts the tool's restore inputs: two for each install and one for this removal, the last input
// deleting the chain; the next start installs again.
TEST(NEKernelFlowSourceTest, TheRulesAreInPlaceExactlyWhileTheFilterRuns) {
  Scene scene;
  EXPECT_TRUE(scene.tools.restores.empty());
  ASSERT_EQ(scene.session->start().outcome, NEFilterSession::StartOutcome::kStarted);
  EXPECT_TRUE(scene.source->rulesInstalled());
  ASSERT_EQ(scene.tools.restores.size(), 2u) << "IPv4 and IPv6";
  EXPECT_TRUE(scene.session->stop(NEProviderStopReasonUserInitiated));
  EXPECT_FALSE(scene.source->rulesInstalled());
  ASSERT_EQ(scene.tools.restores.size(), 3u) << "removed: IPv4 showed the chain";
  EXPECT_NE(scene.tools.restores.back().find("-X velk"), std::string::npos);
  ASSERT_EQ(scene.session->start().outcome, NEFilterSession::StartOutcome::kStarted);
  EXPECT_EQ(scene.tools.restores.size(), 5u) << "installed again at the next start";
}

// The verdict messages in what the source sent: packet ID -> (verdict, mark or 0).
std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> verdictsIn(const Bytes& sent) {
  // Walks the netlink messages; each message's attributes start after the netlink header and the
  // 4-byte nfgenmsg. The verdict attribute holds the verdict and then the packet ID, the mark
  // attribute the mark, all in network order. A message without a mark gives 0, and a repeated ID
  // overwrites the earlier entry.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> verdicts;
  std::size_t at = 0;
  while (at + NLMSG_HDRLEN <= sent.size()) {
    nlmsghdr header;
    std::memcpy(&header, &sent[at], sizeof header);
    std::size_t attribute = at + NLMSG_HDRLEN + 4;  // after the nfgenmsg
    std::uint32_t id = 0, verdict = 0, mark = 0;
    while (attribute + NLA_HDRLEN <= at + header.nlmsg_len) {
      nlattr a;
      std::memcpy(&a, &sent[attribute], sizeof a);
      std::uint32_t words[2] = {};
      std::memcpy(words, &sent[attribute + NLA_HDRLEN], a.nla_len - NLA_HDRLEN);
      if (a.nla_type == NFQA_VERDICT_HDR) {
        verdict = ntohl(words[0]);
        id = ntohl(words[1]);
      } else if (a.nla_type == NFQA_MARK) {
        mark = ntohl(words[0]);
      }
      attribute += NLA_ALIGN(a.nla_len);
    }
    verdicts[id] = {verdict, mark};
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return verdicts;
}

// Two batches: the first holds a blocked packet (ID 11) and an allowed one (12), the second an
// unreadable inbound one (13). The thread answers 11 with accept and the drop mark, and the others
// with accept and no mark.
TEST(NEKernelFlowSourceTest, AnswersEveryPacketOfABatchToTheQueue) {
  Scene scene;
  ASSERT_EQ(scene.session->start().outcome, NEFilterSession::StartOutcome::kStarted);
  scene.own(40000, 1, 666);
  scene.own(40002, 3, 100);
  const Bytes blocked = packet(AF_INET, IPPROTO_TCP, "10.0.0.1", 40000, "10.0.0.2", 443);
  const Bytes allowed = packet(AF_INET6, IPPROTO_UDP, "fd00::1", 40002, "fd00::2", 53);
  const Bytes garbage{1, 2, 3};
  {
    const std::lock_guard guard(scene.queue->lock);
    scene.queue->batches.push_back({queued(blocked, NF_INET_LOCAL_OUT, 11),
                                    queued(allowed, NF_INET_LOCAL_OUT, 12)});
    scene.queue->batches.push_back({queued(garbage, NF_INET_LOCAL_IN, 13)});
  }
  scene.source->startReading();
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> verdicts;
  {
    std::unique_lock guard(scene.queue->lock);
    // The predicate is checked again on each notify from send(), until all three verdicts have
    // been decoded.
    scene.queue->changed.wait(guard, [&] { return verdictsIn(scene.queue->sent).size() == 3; });
    verdicts = verdictsIn(scene.queue->sent);
  }
  EXPECT_EQ(verdicts[11], std::make_pair(std::uint32_t{NF_ACCEPT}, kDropMark));
  EXPECT_EQ(verdicts[12], std::make_pair(std::uint32_t{NF_ACCEPT}, 0u));
  EXPECT_EQ(verdicts[13], std::make_pair(std::uint32_t{NF_ACCEPT}, 0u));
  // Destroying the source wakes receive() and joins the reading thread before the scripted queue
  // it reads goes away.
  scene.source.reset();  // wakes and joins the reading thread
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Owner by remote port: connections to kBlockedPort belong to process 666 (which the provider
// drops), all others to process 100.
constexpr std::uint16_t kBlockedPort = 7001;
constexpr std::uint16_t kAllowedPort = 7002;
// The cookie is the local port, so each connection is its own cache entry. The process is chosen
// by remote port, so a server's inbound packet, whose remote port is the client's local port, is
// treated as coming from process 100 and allowed.
class PortResolver final : public SocketOwnerResolver {
 public:
  std::optional<SocketOwner> ownerOf(const FlowTuple& flow) override {
    SocketOwner owner;
    owner.cookie = flow.localPort;
    owner.process = testing::makeAuditToken(flow.remotePort == kBlockedPort ? 666 : 100, 1);
    return owner;
  }
};

// Returns -1 when bind or listen fails; TCP sockets listen with a backlog of 16.
int listeningSocket(int family, int type, std::uint16_t port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  sockaddr_storage address = testing::loopbackAddress(family, port);
  const socklen_t length = testing::addressLength(family);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return -1;
  return fd;
}

// 0 or the errno of connect() (TCP), or of the reply's wait after one datagram (UDP).
int connectTo(int family, int type, std::uint16_t port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  sockaddr_storage address = testing::loopbackAddress(family, port);
  const socklen_t length = testing::addressLength(family);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error = errno;
  } else if (type == SOCK_DGRAM) {
    // A generous bound that only catches a hang: the answer (an ICMP error) is immediate.
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 'x';
    // When the reject rule answers the datagram, recv() fails and its errno is returned.
    if (::send(fd, &byte, 1, 0) != 1 || ::recv(fd, &byte, 1, 0) != 1) error = errno;
  }
  ::close(fd);
  return error;
}

// The whole road through the kernel, in a network namespace of its own: real rules, a real
// queue, real connections over loopback; only the socket owners are placed.
TEST(NEKernelFlowSourceKernelTest, ADroppedConnectIsRefusedAndItsDatagramNeverLeaves) {
  // Missing privileges or tools skip the test rather than fail it; so does a namespace that could
  // not be set up (the last line of the test).
  if (const auto missing = testing::missingKernelPrivileges()) GTEST_SKIP() << *missing;
  if (::access("/usr/sbin/iptables-nft-restore", X_OK) != 0) {
    GTEST_SKIP() << "iptables-nft-restore is not installed (scripts/setup.sh installs iptables)";
  }
  const auto failure = testing::runInNewNetworkNamespace([] {
    auto provider = std::make_shared<JudgingProvider>();
    auto session = std::make_shared<NEFilterSession>(provider);
    const KernelFlowRuleSet rules = kernelFlowRuleSet("com.velk.kernel-test");
    NetfilterQueue::Options options;
    options.queueNumber = rules.queueNumber;
    auto queue = NetfilterQueue::open(options);
    ASSERT_TRUE(queue) << std::strerror(queue.error);
    NEKernelFlowSource::Parts parts;
    parts.session = session;
    parts.queue = std::move(*queue.value);
    parts.resolver = std::make_shared<PortResolver>();
    parts.rules = std::make_unique<KernelFlowRules>(rules);
    NEKernelFlowSource source(std::move(parts));
    // Reading starts before the session does, so packets the rules queue find the reader already
    // running.
    source.startReading();
    ASSERT_EQ(session->start().outcome, NEFilterSession::StartOutcome::kStarted);
    ASSERT_TRUE(source.rulesInstalled());

    struct Case {
      const char* what;
      int family;
      int type;
      std::uint16_t port;
      int error;
    };
    const Case cases[] = {
        {"TCP over IPv4, allowed", AF_INET, SOCK_STREAM, kAllowedPort, 0},
        {"TCP over IPv4, dropped", AF_INET, SOCK_STREAM, kBlockedPort, ECONNREFUSED},
        {"TCP over IPv6, dropped", AF_INET6, SOCK_STREAM, kBlockedPort, ECONNREFUSED},
        {"UDP over IPv4, dropped", AF_INET, SOCK_DGRAM, kBlockedPort, ECONNREFUSED},
        {"UDP over IPv6, dropped", AF_INET6, SOCK_DGRAM, kBlockedPort, ECONNREFUSED},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const int server = listeningSocket(c.family, c.type, c.port);
      ASSERT_GE(server, 0) << std::strerror(errno);
      const std::size_t flowsBefore = provider->flowCount();
      EXPECT_EQ(connectTo(c.family, c.type, c.port), c.error) << std::strerror(c.error);
      // Outbound and, for an allowed loopback connection, inbound at the server too.
      EXPECT_EQ(provider->flowCount() - flowsBefore, c.error == 0 ? 2u : 1u);
      if (c.type == SOCK_DGRAM) {
        char byte;
        // With MSG_DONTWAIT, recv() returns -1 at once when no datagram was delivered.
        EXPECT_EQ(::recv(server, &byte, 1, MSG_DONTWAIT), -1) << "the datagram reached the server";
      }
      ::close(server);
    }
    // Stopping the session removes the rules, so the connection that follows is never queued and
    // the provider's flow count stays the same.
    EXPECT_TRUE(session->stop(NEProviderStopReasonUserInitiated));
    EXPECT_FALSE(source.rulesInstalled());
    // Without the rules the blocked program's connection goes through, unseen.
    const int server = listeningSocket(AF_INET, SOCK_STREAM, kBlockedPort);
    const std::size_t flowsBefore = provider->flowCount();
    EXPECT_EQ(connectTo(AF_INET, SOCK_STREAM, kBlockedPort), 0);
    EXPECT_EQ(provider->flowCount(), flowsBefore);
    ::close(server);
  });
  if (failure) GTEST_SKIP() << *failure;
}

}  // namespace
}  // namespace platform
