/*
 * Checks a handoff of integers between threads that stores nothing: a send blocks until a receiver
 * has taken its value. Senders run on their own threads while the test thread receives.
 */
#include "platform/sync/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace lumivane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Rendezvous, SenderWaitsUntilTheValueIsTaken) {
  StopHandoff handoff;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    handoff.Send(7);
    returned = true;
  });
  // Nobody has received yet: the sender must still be waiting.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(handoff.Receive(), 7);
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(Rendezvous, NothingOfferedMeansNothingTaken) {
  StopHandoff handoff;
  EXPECT_FALSE(handoff.TryReceive());
  EXPECT_FALSE(handoff.ReceiveFor(1ms));
}

TEST(Rendezvous, EverySenderIsServedOnceAndNoValueIsLost) {
  StopHandoff handoff;
  std::vector<std::thread> senders;
  for (int i = 1; i <= 8; ++i) senders.emplace_back([&handoff, i] { handoff.Send(i); });
  std::int64_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += handoff.Receive();
  for (auto& t : senders) t.join();
  // The scheduler decides the order of the senders, so the sum is checked and not the sequence: 1
  // to 8 add up to 36.
  EXPECT_EQ(sum, 36);
  EXPECT_FALSE(handoff.TryReceive());
}

TEST(Rendezvous, ASendReturnsOnlyAfterItsOwnValueWasTaken) {
  StopHandoff handoff;
  auto first = std::async(std::launch::async, [&] { handoff.Send(1); });
  EXPECT_EQ(handoff.Receive(), 1);
  first.get();
  auto second = std::async(std::launch::async, [&] { handoff.Send(2); });
  // The receive that released the first sender must not count for the second, which is still
  // waiting after 50 ms.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(handoff.Receive(), 2);
  second.get();
}

}  // namespace
}  // namespace lumivane::platform
