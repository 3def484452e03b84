// The watchdog on its own thread, on the real clock and a real stop
// hand-off: after the first stop request no check follows, and later
// requests are still taken so that their senders go on.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "subscriber/subscriber.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "unit/subscriber/fakes.h"

namespace lumivane::subscriber {
namespace {

using namespace std::chrono_literals;

// The real waiter, noting the last stop value taken after the stop.
class RecordingWaiter : public Waiter {
 public:
  explicit RecordingWaiter(std::shared_ptr<platform::StopHandoff> stop) : inner_(std::move(stop)) {}
  Clock::time_point Now() override { return inner_.Now(); }
  std::optional<std::int64_t> WaitUntil(Clock::time_point deadline) override {
    return inner_.WaitUntil(deadline);
  }
  std::int64_t WaitStop() override {
    const std::int64_t v = inner_.WaitStop();
    std::lock_guard lock(mu_);
    taken_.push_back(v);
    return v;
  }
  std::vector<std::int64_t> TakenWhileStopped() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  bool Took(std::int64_t v) {
    std::lock_guard lock(mu_);
    return !taken_.empty() && taken_.back() == v;
  }

 private:
  HandoffWaiter inner_;
  std::mutex mu_;
  std::vector<std::int64_t> taken_;
};

TEST(WatchdogThread, StopHandOffThenLaterValuesStillTaken) {
  testsupport::LogCapture cap(logging::Level::Panic);  // keep the output quiet
  config::Config cfg;
  cfg.File.Return.Timeout = 1ms;
  cfg.File.Return.Port = "8080";
  testing::FakeClient client;
  Keeper keeper(Deps{[&] { return cfg; }, [](std::string_view) { return 8080u; },
                     [] { return std::chrono::nanoseconds(1h); },  // always silent
                     nullptr, nullptr, &client, nullptr});
  auto stop = std::make_shared<platform::StopHandoff>();
  RecordingWaiter waiter(stop);
  Watchdog watchdog = keeper.Start(waiter);

  // The loop ends once it has taken the value 4.
  std::thread thread([&] { watchdog.RunWhile([&] { return !waiter.Took(4); }); });

  // The silent publisher is subscribed again at the ticks.
  testsupport::Eventually([&] { return client.Count() >= 3; }, 5s);
  ASSERT_GE(client.Count(), 3);

  stop->Send(1);  // returns once the watchdog has taken it
  const int afterStop = client.Count();
  stop->Send(2);
  stop->Send(3);
  EXPECT_EQ(client.Count(), afterStop);

  stop->Send(4);
  thread.join();
  // The first value stopped the checks; the later ones were taken all the same.
  EXPECT_EQ(waiter.TakenWhileStopped(), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(client.Count(), afterStop);
}

}  // namespace
}  // namespace lumivane::subscriber
