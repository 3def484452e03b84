#include "platform/asio/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumivane::platform::asio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Something that owns a deadline, as a connection or a request does.
struct Owner : std::enable_shared_from_this<Owner> {
  explicit Owner(boost::asio::io_context& io) : deadline(io.get_executor()) {}
  void arm(std::chrono::nanoseconds after, int tag) {
    deadline.Arm(after, [self = shared_from_this(), tag] { self->fired.push_back(tag); });
  }
  Deadline deadline;
  std::vector<int> fired;
};

// Moving a bound later is the common case (every request moves its
// connection's): it must not abort and restart the timer's wait each time.
TEST(Deadline, MovingTheBoundLaterKeepsOneWaitAndExpiresOnceAtTheLastTime) {
  boost::asio::io_context io;
  auto owner = std::make_shared<Owner>(io);
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) owner->arm(2ms + i * 100us, i);
  owner->arm(15ms, 100);
  const std::size_t handlers = io.run();
  EXPECT_GE(Clock::now() - start, 15ms);
  EXPECT_EQ(owner->fired, std::vector<int>{100});
  // The first wait, the wait on to the last expiry; no aborted waits.
  EXPECT_LE(handlers, 2u);
}

TEST(Deadline, BringingTheBoundForwardExpiresAtTheEarlierTime) {
  boost::asio::io_context io;
  auto owner = std::make_shared<Owner>(io);
  owner->arm(1h, 1);
  owner->arm(1ms, 2);
  io.run_for(10s);
  EXPECT_EQ(owner->fired, std::vector<int>{2});
  EXPECT_FALSE(owner->deadline.Armed());
}

TEST(Deadline, CancelLetsTheOwnerGoAtOnceAndNothingFires) {
  boost::asio::io_context io;
  std::weak_ptr<Owner> weak;
  {
    auto owner = std::make_shared<Owner>(io);
    weak = owner;
    owner->arm(1ms, 1);
    owner->deadline.Cancel();
    EXPECT_FALSE(owner->deadline.Armed());
  }
  EXPECT_TRUE(weak.expired()) << "a cancelled deadline still holds its owner";
  io.run_for(10s);  // the wait ends on its own or aborted; nothing to call
  EXPECT_TRUE(weak.expired());
}

TEST(Deadline, ReArmedAfterACancelRunsOnlyTheNewFunction) {
  boost::asio::io_context io;
  auto owner = std::make_shared<Owner>(io);
  owner->arm(1ms, 1);
  owner->deadline.Cancel();
  owner->arm(3ms, 2);
  io.run_for(10s);
  EXPECT_EQ(owner->fired, std::vector<int>{2});
  // Expired is final until the next arm.
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(owner->fired, std::vector<int>{2});
}

TEST(Deadline, AnExpiryMayReArmItsOwnDeadline) {
  boost::asio::io_context io;
  Deadline deadline(io.get_executor());
  int fired = 0;
  std::function<void()> again = [&] {
    if (++fired < 3) deadline.Arm(1ms, again);
  };
  deadline.Arm(1ms, again);
  io.run_for(10s);
  EXPECT_EQ(fired, 3);
}

TEST(Deadline, ADeadlineDestroyedWhileArmedEndsItsWait) {
  boost::asio::io_context io;
  int fired = 0;
  std::optional<Deadline> deadline(std::in_place, io.get_executor());
  deadline->Arm(1h, [&] { ++fired; });
  deadline.reset();
  const auto start = Clock::now();
  io.run_for(10s);  // the aborted wait is all there is: returns at once
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(fired, 0);
}

// The pending wait holds the owner; a loop torn down with it pending must
// free both (the leak checker sees a cycle otherwise).
TEST(Deadline, ALoopTornDownWhileArmedFreesTheOwner) {
  std::weak_ptr<Owner> weak;
  {
    boost::asio::io_context io;
    auto owner = std::make_shared<Owner>(io);
    weak = owner;
    owner->arm(1h, 1);
    owner->arm(2h, 2);  // moved later: the same wait holds the new function
    owner.reset();
    EXPECT_FALSE(weak.expired()) << "an armed deadline keeps its owner";
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace lumivane::platform::asio
