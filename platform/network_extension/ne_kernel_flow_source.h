#pragma once

// The system side of a content filter that hands the provider this machine's real flows. The
// first packet of each new flow (TCP SYN, first UDP datagram; outbound and inbound, loopback
// included) waits in a netfilter queue while the source
//   reads its headers -> finds the socket and the process that owns it -> makes a socket flow
//   -> asks the provider (through the session shared with the scripted source) -> answers the
//   kernel: allow lets the packet go on, drop marks it so that the source's own reject rule
//   turns it away (the program's connect() fails at once with "connection refused").
// One thread reads the queue and judges packets in order; the provider is called from it one
// flow at a time. The kernel rules are in place exactly while the filter runs: installed when
// it starts, removed when it stops.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/network_extension/flow_verdict_cache.h"
#include "platform/network_extension/ne_filter_session.h"
#include "platform/system/flow_tuple.h"
#include "platform/system/kernel_flow_rules.h"
#include "platform/system/netfilter_queue.h"

namespace platform {

// Takes over an allowed flow whose verdict asked for reports, to deliver them.
class NEFlowReporter {
 public:
  virtual ~NEFlowReporter() = default;
  // Called on the source's thread right after the verdict; must not block.
  virtual void flowAllowed(const std::shared_ptr<const NEFilterSocketFlow>& flow,
                           const FlowTuple& tuple, const SocketOwner* owner,
                           const NEFilterNewFlowVerdict& verdict) = 0;
};

class NEKernelFlowSource {
 public:
  using Clock = FlowVerdictCache::Clock;

  struct Parts {
    std::shared_ptr<NEFilterSession> session;
    std::unique_ptr<PacketQueue> queue;
    // Nothing: flows carry no process (and so nothing can be blocked).
    std::shared_ptr<SocketOwnerResolver> resolver;
    std::unique_ptr<KernelFlowRules> rules;
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    std::shared_ptr<NEFlowReporter> reporter;  // optional
  };

  // Follows the session's state from now on; reads nothing before startReading().
  explicit NEKernelFlowSource(Parts parts);
  // Stops reading. Rules still installed stay (the filter still runs): stop the session first.
  ~NEKernelFlowSource();
  NEKernelFlowSource(const NEKernelFlowSource&) = delete;
  NEKernelFlowSource& operator=(const NEKernelFlowSource&) = delete;

  void startReading();
  // Whether the kernel rules are in place (the filter runs and they could be installed).
  bool rulesInstalled() const { return rulesInstalled_; }

  // What the kernel is told about one packet.
  struct Answer {
    QueueVerdict verdict = QueueVerdict::kAccept;
    std::optional<std::uint32_t> mark;
    bool operator==(const Answer&) const = default;
  };
  // Judges one queued packet. Called on the reading thread (a test may call it instead).
  Answer judge(const QueuedPacket& packet);

  struct Statistics {
    std::uint64_t packets = 0;         // judged
    std::uint64_t flows = 0;           // handed to the provider
    std::uint64_t cached = 0;          // answered from the verdict cache
    std::uint64_t unreadable = 0;      // headers not read: let pass
    std::uint64_t withoutSocket = 0;   // no socket matched: no process token
    std::uint64_t withoutProcess = 0;  // a socket no process holds any more: no process token
    std::uint64_t drops = 0;           // drop verdicts given (cached ones included)
    std::uint64_t notRunning = 0;      // came while the filter did not run: let pass
  };
  Statistics statistics() const;

 private:
  struct Counters {
    std::atomic<std::uint64_t> packets{0}, flows{0}, cached{0}, unreadable{0}, withoutSocket{0},
        withoutProcess{0}, drops{0}, notRunning{0};
  };

  void filterStateChanged(bool running);
  void read();
  void noteMissed();

  // What the session's observer reaches this source through; cut when the source goes.
  struct Link {
    std::mutex lock;
    NEKernelFlowSource* source = nullptr;  // guarded by lock
  };

  const std::shared_ptr<NEFilterSession> session_;
  const std::shared_ptr<Link> link_;
  const std::unique_ptr<PacketQueue> queue_;
  const std::shared_ptr<SocketOwnerResolver> resolver_;
  const std::unique_ptr<KernelFlowRules> rules_;
  const std::function<Clock::time_point()> clock_;
  const std::shared_ptr<NEFlowReporter> reporter_;
  const std::uint32_t dropMark_;
  FlowVerdictCache cache_;  // reading thread only
  Counters counters_;
  std::atomic<std::uint64_t> packetsSinceInstall_{0};
  std::atomic<bool> rulesInstalled_{false};
  std::uint64_t missedLogged_ = 0;      // reading thread only
  Clock::time_point missedLoggedAt_{};  // reading thread only
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace platform
