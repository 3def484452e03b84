// The watchdog on its own thread and the real clock, while another thread
// begins the stop: from the first tick that sees it on, no check makes an
// attempt, and the ticks go on.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/logger.h"
#include "subscriber/subscriber.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "unit/subscriber/fakes.h"

namespace lumivane::subscriber {
namespace {

using namespace std::chrono_literals;

// The real waiter, counting the ticks slept for.
class CountingWaiter : public Waiter {
 public:
  Clock::time_point Now() override { return inner_.Now(); }
  void SleepUntil(Clock::time_point deadline) override {
    inner_.SleepUntil(deadline);
    ++sleeps_;
  }
  int Sleeps() const { return sleeps_.load(); }

 private:
  SteadyWaiter inner_;
  std::atomic<int> sleeps_{0};
};

TEST(WatchdogThread, NoAttemptOnceTheStopHasBegun) {
  testsupport::LogCapture cap(logging::Level::Panic);  // keep the output quiet
  config::Config cfg;
  cfg.File.Return.Timeout = 1ms;
  cfg.File.Return.Port = "8080";
  testing::FakeClient client;
  std::atomic<bool> stopping{false};
  Keeper keeper(Deps{[&] { return cfg; }, [](std::string_view) { return 8080u; },
                     [] { return std::chrono::nanoseconds(1h); },  // always silent
                     nullptr, nullptr, &client, [&] { return stopping.load(); }});
  CountingWaiter waiter;
  Watchdog watchdog = keeper.Start(waiter);
  std::atomic<bool> more{true};
  std::thread thread([&] { watchdog.RunWhile([&] { return more.load(); }); });

  // The silent publisher is subscribed again at the ticks.
  ASSERT_TRUE(testsupport::Eventually([&] { return client.Count() >= 3; }, 5s));

  stopping = true;
  // A check that began before the stop may still make its attempt; every
  // one after the next tick sees the stop.
  const int sleeps = waiter.Sleeps();
  ASSERT_TRUE(testsupport::Eventually([&] { return waiter.Sleeps() >= sleeps + 2; }, 5s));
  const int afterStop = client.Count();
  ASSERT_TRUE(testsupport::Eventually([&] { return waiter.Sleeps() >= sleeps + 10; }, 5s));
  more = false;
  thread.join();
  EXPECT_EQ(client.Count(), afterStop);
}

}  // namespace
}  // namespace lumivane::subscriber
