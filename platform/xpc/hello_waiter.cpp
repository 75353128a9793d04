#include "platform/xpc/hello_waiter.h"

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/no_destructor.h"
#include "platform/xpc/input_watch.h"

namespace platform::xpc {

// Everything but the input thread lives on the queue; the thread only hands each report there.
struct HelloWaiter::State : std::enable_shared_from_this<State> {
  explicit State(Limits bounds)
      : limits(bounds), queue(dispatch_queue_create("velk.xpc.hello", DISPATCH_QUEUE_SERIAL)) {
    auto made = InputWatch::make();
    if (made) watch.emplace(std::move(*made.value));
  }

  void insert(int socket, uid_t user, std::shared_ptr<Waiting> waiting) {
    if (stopped || !watch) {
      waiting->expired(Waiting::Expiry::kNotWatched);
      return;
    }
    const std::uint64_t key = nextKey++;
    if (watch->add(socket, key) != 0) {
      waiting->expired(Waiting::Expiry::kNotWatched);
      return;
    }
    entries.emplace(key, Entry{socket, user, std::move(waiting)});
    count.fetch_add(1);
    std::set<std::uint64_t>& ofUser = byUser[user];
    ofUser.insert(key);
    if (ofUser.size() > limits.maxPerUser) {
      expire(*ofUser.begin(), Waiting::Expiry::kCrowded);
    } else if (entries.size() > limits.maxWaiting) {
      expire(oldestOfTheUserHoldingMost(), Waiting::Expiry::kCrowded);
    }
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, limits.deadline.count()), queue,
                   [weak = weak_from_this(), key] {
                     if (const auto state = weak.lock()) {
                       state->expire(key, Waiting::Expiry::kDeadline);
                     }
                   });
  }

  // The user holding the most waits gives way, its oldest first; of users holding as many, the
  // one waiting longest. A user with few waits thus never loses one to a flood of others, however
  // many users flood.
  // REQUIRES: some wait under way.
  std::uint64_t oldestOfTheUserHoldingMost() const {
    std::size_t most = 0;
    std::uint64_t oldest = 0;
    for (const auto& entry : byUser) {
      const std::size_t held = entry.second.size();
      const std::uint64_t first = *entry.second.begin();
      if (held > most || (held == most && first < oldest)) {
        most = held;
        oldest = first;
      }
    }
    return oldest;
  }

  void input(std::uint64_t key) {
    const auto found = entries.find(key);
    if (found == entries.end()) return;  // ended since the report
    const std::shared_ptr<Waiting> waiting = found->second.waiting;
    const int socket = found->second.socket;
    if (waiting->inputArrived() == Waiting::Progress::kOver) {
      remove(key);
    } else if (watch->rearm(socket, key) != 0) {
      expire(key, Waiting::Expiry::kNotWatched);
    }
  }

  void expire(std::uint64_t key, Waiting::Expiry why) {
    if (const std::shared_ptr<Waiting> waiting = remove(key)) waiting->expired(why);
  }

  std::shared_ptr<Waiting> remove(std::uint64_t key) {
    const auto found = entries.find(key);
    if (found == entries.end()) return nullptr;
    // Forgotten before `waiting` may close the socket.
    watch->forget(found->second.socket);
    const auto ofUser = byUser.find(found->second.user);
    ofUser->second.erase(key);
    if (ofUser->second.empty()) byUser.erase(ofUser);
    std::shared_ptr<Waiting> waiting = std::move(found->second.waiting);
    entries.erase(found);
    count.fetch_sub(1);
    return waiting;
  }

  struct Entry {
    int socket = -1;
    uid_t user = 0;
    std::shared_ptr<Waiting> waiting;
  };

  const Limits limits;
  const dispatch_queue_t queue;
  std::optional<InputWatch> watch;  // none when the kernel gave none: then nothing is watched
  std::atomic<std::size_t> count = 0;
  // On the queue only:
  std::unordered_map<std::uint64_t, Entry> entries;
  std::map<uid_t, std::set<std::uint64_t>> byUser;  // keys grow, so the first is the oldest
  std::uint64_t nextKey = InputWatch::kInterrupted + 1;
  bool stopped = false;
};

HelloWaiter::HelloWaiter() : HelloWaiter(Limits{}) {}

HelloWaiter::HelloWaiter(Limits limits) : state_(std::make_shared<State>(limits)) {
  if (state_->watch) thread_ = std::thread([this] { run(); });
}

HelloWaiter::~HelloWaiter() {
  if (thread_.joinable()) {
    state_->watch->interrupt();
    thread_.join();
  }
  dispatch_sync(state_->queue, [state = state_] {
    state->stopped = true;
    while (!state->entries.empty()) {
      state->expire(state->entries.begin()->first, Waiting::Expiry::kNotWatched);
    }
  });
}

void HelloWaiter::add(int socket, uid_t user, std::shared_ptr<Waiting> waiting) {
  dispatch_async(state_->queue, [state = state_, socket, user, waiting = std::move(waiting)]() mutable {
    state->insert(socket, user, std::move(waiting));
  });
}

std::size_t HelloWaiter::waitingCount() const { return state_->count.load(); }

void HelloWaiter::settleForTesting() { dispatch_sync(state_->queue, [] {}); }

void HelloWaiter::run() {
  std::array<std::uint64_t, 64> keys;
  for (;;) {
    const auto ready = state_->watch->wait(keys);
    if (!ready) return;  // only a broken watch fails; its waits still end by their deadlines
    for (std::size_t i = 0; i < *ready.value; ++i) {
      if (keys[i] == InputWatch::kInterrupted) return;
      dispatch_async(state_->queue, [state = state_, key = keys[i]] { state->input(key); });
    }
  }
}

HelloWaiter& HelloWaiter::shared() {
  static NoDestructor<HelloWaiter> waiter;
  return *waiter;
}

}  // namespace platform::xpc
