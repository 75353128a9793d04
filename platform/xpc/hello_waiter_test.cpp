#include "platform/xpc/hello_waiter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_time.h"
#include "platform/dispatch/testing/manual_dispatch_clock.h"
#include "platform/foundation/unique_fd.h"

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;

// What the waits of a test were told, in order: "input NAME", "deadline NAME", ...
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits (up to a bound only a hang reaches) until `count` events have come; all of them.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, 60s, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// One end of a socket pair, watched for the other end's input. Each input is taken whole;
// the wait is over with the input that says "over".
class RecordingWait : public HelloWaiter::Waiting {
 public:
  RecordingWait(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      watched.reset(ends[0]);
      peer.reset(ends[1]);
    }
  }
  Progress inputArrived() override {
    char text[64] = {};
    const ssize_t count = ::read(watched.get(), text, sizeof text - 1);
    journal_->add("input " + name_ + (count > 0 ? " " + std::string(text) : " end"));
    return count <= 0 || std::string(text) == "over" ? Progress::kOver : Progress::kWaiting;
  }
  void expired(Expiry why) override {
    journal_->add(std::string(why == Expiry::kDeadline  ? "deadline "
                              : why == Expiry::kCrowded ? "crowded "
                                                        : "not watched ") +
                  name_);
  }
  void say(const std::string& text) const {
    ASSERT_EQ(::write(peer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  UniqueFd watched;
  UniqueFd peer;

 private:
  const std::string name_;
  const std::shared_ptr<Journal> journal_;
};

class HelloWaiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingWait> wait(const std::string& name, uid_t user) {
    auto waiting = std::make_shared<RecordingWait>(name, journal_);
    waiter_.add(waiting->watched.get(), user, waiting);
    waiter_.settleForTesting();
    return waiting;
  }

  const std::shared_ptr<testing::ManualDispatchClock> clock_ =
      std::make_shared<testing::ManualDispatchClock>();
  ScopedDispatchClock installedClock_{clock_};
  const std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  HelloWaiter waiter_{{.deadline = 5s, .maxPerUser = 2}};
};

TEST_F(HelloWaiterTest, InputIsHandedOnUntilTheWaitIsOverAndTheDeadlineEndsTheRest) {
  const auto answering = wait("answering", 1000);
  const auto silent = wait("silent", 1000);
  answering->say("part");
  EXPECT_EQ(journal_->waitFor(1), std::vector<std::string>{"input answering part"});
  answering->say("over");
  EXPECT_EQ(journal_->waitFor(2).back(), "input answering over");
  answering->say("late");  // the wait is over: nobody is told

  clock_->advance(5s - 1ns);
  waiter_.settleForTesting();
  EXPECT_EQ(waiter_.waitingCount(), 1u) << "not yet due";
  clock_->advance(1ns);
  EXPECT_EQ(journal_->waitFor(3),
            (std::vector<std::string>{"input answering part", "input answering over", "deadline silent"}));
  EXPECT_EQ(waiter_.waitingCount(), 0u);
}

TEST_F(HelloWaiterTest, TheOldestWaitOfAUserGivesWayAndOtherUsersAreLeftAlone) {
  const auto first = wait("first", 1000);
  const auto other = wait("other", 2000);
  const auto second = wait("second", 1000);
  const auto third = wait("third", 1000);
  EXPECT_EQ(journal_->waitFor(1), std::vector<std::string>{"crowded first"});
  EXPECT_EQ(waiter_.waitingCount(), 3u);

  // A hang-up is input as well, and a wait that ended is no longer counted against its user.
  second->peer.reset();
  EXPECT_EQ(journal_->waitFor(2).back(), "input second end");
  wait("fourth", 1000);
  clock_->advance(5s);
  const auto events = journal_->waitFor(5);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
            (std::vector<std::string>{"deadline other", "deadline third", "deadline fourth"}));
}

// When the waiter is full, the user holding the most gives way (of two holding as many, the one
// waiting longest): users with few waits keep theirs however many others come.
TEST_F(HelloWaiterTest, WhenFullTheUserHoldingTheMostGivesWay) {
  HelloWaiter full{{.deadline = 5s, .maxPerUser = 3, .maxWaiting = 4}};
  std::vector<std::shared_ptr<RecordingWait>> waits;
  const auto add = [&](const std::string& name, uid_t user) {
    waits.push_back(std::make_shared<RecordingWait>(name, journal_));
    full.add(waits.back()->watched.get(), user, waits.back());
    full.settleForTesting();
  };
  add("a1", 1);
  add("a2", 1);
  add("a3", 1);
  add("b1", 2);
  EXPECT_EQ(full.waitingCount(), 4u);
  add("c1", 3);
  EXPECT_EQ(journal_->waitFor(1).back(), "crowded a1") << "a holds 3 of 5";
  add("b2", 2);
  EXPECT_EQ(journal_->waitFor(2).back(), "crowded a2") << "a and b hold 2: a's waits longest";
  add("d1", 4);
  EXPECT_EQ(journal_->waitFor(3).back(), "crowded b1") << "b holds the most";
  EXPECT_EQ(full.waitingCount(), 4u);
  clock_->advance(5s);
  const auto events = journal_->waitFor(7);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
            (std::vector<std::string>{"deadline a3", "deadline c1", "deadline b2", "deadline d1"}));
}

TEST_F(HelloWaiterTest, AWaiterThatGoesEndsItsWaits) {
  {
    HelloWaiter going{{.deadline = 5s, .maxPerUser = 2}};
    const auto waiting = std::make_shared<RecordingWait>("left", journal_);
    going.add(waiting->watched.get(), 1000, waiting);
  }
  EXPECT_EQ(journal_->waitFor(1), std::vector<std::string>{"not watched left"});
}

}  // namespace
}  // namespace platform::xpc
