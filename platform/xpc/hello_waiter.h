#pragma once

// The accepted connections whose peers have yet to answer the opening hello, watched together:
// one thread waits for input on all their sockets, and their deadlines are dispatch timers, so a
// waiting connection costs no thread of its own. What happens to a wait (input, its deadline, a
// newer wait of the same user crowding it out) is told to the connection on the waiter's one
// serial queue, one call at a time. A peer answers its hello at once; one that has not answered
// within kHelloDeadline is not going to. The waits of one user are capped at kMaxHellosPerUser,
// the oldest giving way to a newer one, and all waits at kMaxHellosWaiting, well under a service's
// descriptors (each wait holds two: the socket and the peer's pidfd); when that many wait, the
// user holding the most gives way (its oldest wait ends), so that no number of users flooding
// keeps another user's peer from being served, nor takes the process's descriptors. A user is one
// principal: its own flood can still crowd out its own peers.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

namespace platform::xpc {

inline constexpr std::chrono::nanoseconds kHelloDeadline = std::chrono::seconds(5);
inline constexpr std::size_t kMaxHellosPerUser = 64;
inline constexpr std::size_t kMaxHellosWaiting = 128;

class HelloWaiter {
 public:
  // One connection's wait. Its calls run on the waiter's queue, never two at once, and none
  // after the one that ends the wait.
  class Waiting {
   public:
    virtual ~Waiting() = default;
    enum class Progress { kWaiting, kOver };
    // The socket has input, hung up or failed: take what it holds without blocking. kOver when
    // the wait is over (answered, or failed and dealt with), kWaiting when the answer is not
    // whole yet.
    virtual Progress inputArrived() = 0;
    // Why a wait ends without an answer.
    enum class Expiry {
      kDeadline,     // the deadline came
      kCrowded,      // its user held the most waits (or its cap) when a newer wait came
      kNotWatched,   // the waiter cannot watch it (out of memory) or is going away
    };
    virtual void expired(Expiry why) = 0;
  };

  struct Limits {
    std::chrono::nanoseconds deadline = kHelloDeadline;  // on the dispatch clock
    std::size_t maxPerUser = kMaxHellosPerUser;
    std::size_t maxWaiting = kMaxHellosWaiting;
  };

  HelloWaiter();
  explicit HelloWaiter(Limits limits);
  // The process's waiter, made on first use, which accepted connections use.
  static HelloWaiter& shared();
  // Ends every wait still under way (kNotWatched) before it returns.
  ~HelloWaiter();
  HelloWaiter(const HelloWaiter&) = delete;
  HelloWaiter& operator=(const HelloWaiter&) = delete;

  // Watches `socket` for `user`'s connection until `waiting` says its wait is over or it
  // expires; `waiting` keeps the socket open until then. Any thread may call it.
  void add(int socket, uid_t user, std::shared_ptr<Waiting> waiting);

  // The waits under way. They are added on the waiter's queue, a moment after add(): a test
  // calls settleForTesting() first to count those it added.
  std::size_t waitingCount() const;
  // Returns once every add() made before has taken effect.
  void settleForTesting();

 private:
  struct State;
  void run();

  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform::xpc
