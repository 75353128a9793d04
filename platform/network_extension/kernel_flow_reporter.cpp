/*
 * Follows allowed flows on one serial queue and turns the counter's byte counts into statistics
 * and closing reports. All mutable data sits in State, which is owned through a shared_ptr; each
 * public method hops onto the queue holding a strong copy, while the timer holds only a weak one.
 * follow registers a flow with the counter under a fresh id and arms the tick. Each tick first
 * closes flows the counter announced as ended, then examines flows whose statistics or check time
 * has come, and re-arms itself only while flows remain. The destructor sets stopped on the queue,
 * after which ticks and queued follows do nothing.
 */
#include "platform/network_extension/kernel_flow_reporter.h"

#include <utility>
#include <vector>

namespace platform {

struct KernelFlowReporter::State : std::enable_shared_from_this<State> {
  struct Followed {
    FlowTuple tuple;
    std::shared_ptr<const NEFilterFlow> flow;
    std::int64_t period = 0;  // 0: no statistics
    FlowByteCounts last;
    // FOREVER keeps `now >= nextStatistics` false, so a flow with period 0 is examined only at its
    // checks.
    dispatch_time_t nextStatistics = DISPATCH_TIME_FOREVER;
    dispatch_time_t nextCheck = 0;
    // When the counts were last seen to change; the UDP idle time-out counts from it.
    dispatch_time_t lastActivity = 0;
  };

  std::unique_ptr<FlowByteCounter> counter;
  dispatch_queue_t queue;
  ReportHandler handler;
  Settings settings;
  // All below: only on `queue`.
  std::unordered_map<std::uint64_t, Followed> flows;  // by the identifier given to the counter
  // Ids start at 1 and are never reused, so a late takeEnded entry cannot reach a newer flow.
  std::uint64_t lastId = 0;
  Counts counts;
  // True while a tick is pending, so at most one dispatch_after is outstanding.
  bool ticking = false;
  bool stopped = false;

  std::int64_t periodOf(NEFilterReportFrequency frequency) const {
    switch (frequency) {
      case NEFilterReportFrequencyHigh: return settings.highPeriod;
      case NEFilterReportFrequencyMedium: return settings.mediumPeriod;
      case NEFilterReportFrequencyLow: return settings.lowPeriod;
      default: return 0;
    }
  }

  void deliver(const Followed& followed, NEFilterReportEvent event, const FlowByteCounts& bytes) {
    NEFilterReport report;
    report.flow = followed.flow;
    report.action = NEFilterActionAllow;
    report.event = event;
    report.bytesOutboundCount = static_cast<std::int64_t>(bytes.sent);
    report.bytesInboundCount = static_cast<std::int64_t>(bytes.received);
    handler(report);
  }

  // Erases `at`, so callers must not touch it afterwards; `counted` selects which Counts field
  // this end goes to.
  void close(std::unordered_map<std::uint64_t, Followed>::iterator at, const FlowByteCounts& final,
             std::uint64_t& counted) {
    deliver(at->second, NEFilterReportEventFlowClosed, final);
    counter->stopCounting(at->first);
    flows.erase(at);
    ++counted;
  }

  void follow(const FlowTuple& tuple, std::uint64_t cookie, std::shared_ptr<const NEFilterFlow> flow,
              NEFilterReportFrequency frequency) {
    if (stopped) return;
    if (flows.size() >= settings.maxFlows) {
      ++counts.refused;
      return;
    }
    const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
    Followed followed;
    followed.tuple = tuple;
    followed.flow = std::move(flow);
    followed.period = periodOf(frequency);
    if (followed.period > 0) followed.nextStatistics = dispatch_time(now, followed.period);
    followed.nextCheck = dispatch_time(now, settings.check);
    followed.lastActivity = now;
    const std::uint64_t id = ++lastId;
    counter->startCounting(id, tuple, cookie);
    flows.emplace(id, std::move(followed));
    scheduleTick();
  }

  void scheduleTick() {
    if (ticking || flows.empty()) return;
    ticking = true;
    std::weak_ptr<State> weak = shared_from_this();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, settings.tick), queue, [weak] {
      if (const auto self = weak.lock()) self->tick();
    });
  }

  // Cleared first so that the scheduleTick at the end can re-arm; once stopped, it returns without
  // re-arming, which ends the timer chain.
  void tick() {
    ticking = false;
    if (stopped) return;
    for (const auto& [id, final] : counter->takeEnded()) {
      if (const auto at = flows.find(id); at != flows.end()) close(at, final, counts.closedAnnounced);
    }
    const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
    for (auto at = flows.begin(); at != flows.end();) {
      // Saved before examine, which may erase `at`.
      auto next = std::next(at);
      Followed& followed = at->second;
      if (now >= followed.nextStatistics || now >= followed.nextCheck) examine(at, now);
      at = next;
    }
    scheduleTick();
  }

  void examine(std::unordered_map<std::uint64_t, Followed>::iterator at, dispatch_time_t now) {
    Followed& followed = at->second;
    const auto bytes = counter->countsOf(at->first);
    // No counts means the counter lost the socket: the flow is closed with the counts from the
    // previous examine.
    if (!bytes) return close(at, followed.last, counts.closedUnannounced);
    if (bytes->ended) return close(at, *bytes, counts.closedFound);
    if (bytes->sent != followed.last.sent || bytes->received != followed.last.received) {
      followed.lastActivity = now;
    }
    followed.last = *bytes;
    // Example: udpIdle is 60 s and the counts last changed at t=5 s; with checks every 5 s, the
    // flow closes at the check at t=65 s.
    if (followed.tuple.protocol == IPPROTO_UDP &&
        now >= dispatch_time(followed.lastActivity, settings.udpIdle)) {
      return close(at, *bytes, counts.closedIdle);
    }
    if (now >= followed.nextStatistics) {
      deliver(followed, NEFilterReportEventStatistics, *bytes);
      // The next report a whole period after this one, however late this one came.
      followed.nextStatistics = dispatch_time(now, followed.period);
    }
    followed.nextCheck = dispatch_time(now, settings.check);
  }
};

KernelFlowReporter::KernelFlowReporter(std::unique_ptr<FlowByteCounter> counter, dispatch_queue_t queue,
                                       ReportHandler handler, Settings settings)
    : state_(std::make_shared<State>()) {
  state_->counter = std::move(counter);
  state_->queue = std::move(queue);
  state_->handler = std::move(handler);
  state_->settings = settings;
}

KernelFlowReporter::~KernelFlowReporter() {
  const auto state = state_;
  dispatch_sync(state->queue, [state] { state->stopped = true; });
}

void KernelFlowReporter::follow(const FlowTuple& tuple, std::uint64_t cookie,
                                std::shared_ptr<const NEFilterFlow> flow,
                                NEFilterReportFrequency frequency) {
  const auto state = state_;
  // The queued work keeps State alive, so a follow queued before destruction still runs but sees
  // stopped.
  dispatch_async(state->queue, [state, tuple, cookie, flow = std::move(flow), frequency]() mutable {
    state->follow(tuple, cookie, std::move(flow), frequency);
  });
}

KernelFlowReporter::Counts KernelFlowReporter::counts() {
  Counts counts;
  const auto state = state_;
  dispatch_sync(state->queue, [&] {
    counts = state->counts;
    // following is filled from the map here, not kept in counts.
    counts.following = state->flows.size();
  });
  return counts;
}

}  // namespace platform
