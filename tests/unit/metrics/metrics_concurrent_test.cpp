// Updates from many request threads at once: the lines logged under the lock
// follow the order of the changes, so they alternate and end with the value
// that is stored.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "metrics/counters.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "support/log_capture.h"

namespace lumivane::metrics {
namespace {

TEST(MetricConcurrency, LoggedChangesAlternateAndMatchTheStoredValue) {
  testsupport::LogCapture cap;
  Store store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        store.UpdateTDD((i + t) % 2 == 0);
        (void)store.Get();
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::vector<std::string> lines = cap.Messages();
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A change always flips the value, starting from false.
    EXPECT_EQ(lines[i], i % 2 == 0 ? "Tdd changed to true" : "Tdd changed to false") << i;
  }
  EXPECT_EQ(store.Get(), lines.size() % 2 == 1);
}

// The road counts from several threads while scrapes read: nothing is lost,
// and a scrape never sees a counter go back.
TEST(CountersConcurrency, NothingLostWhileScrapesRead) {
  Counters c;
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const Counters::Snapshot s = c.Read();
      const std::uint64_t forwarded = s.received[0];
      EXPECT_GE(forwarded, last);
      last = forwarded;
      Sources sources;
      sources.counters = &c;
      sources.process = nullptr;
      (void)Render(sources);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kEach; ++i) {
        c.CountReceived(Received::Forwarded);
        c.CountPutAnswered(200 + 100 * (i % 4));
        c.ObservePut(std::chrono::microseconds(i));
        c.CountSubscription(i % 2 ? Subscription::Ok : Subscription::Failed);
        c.SetValuesWaiting(static_cast<std::size_t>(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  scraper.join();
  const Counters::Snapshot s = c.Read();
  constexpr std::uint64_t kAll = kThreads * kEach;
  EXPECT_EQ(s.received[0], kAll);
  std::uint64_t answered = 0, observed = 0;
  for (auto n : s.putAnswered) answered += n;
  for (auto n : s.putBuckets) observed += n;
  EXPECT_EQ(answered, kAll);
  EXPECT_EQ(observed, kAll);
  EXPECT_EQ(s.subscriptions[0] + s.subscriptions[2], kAll);
  EXPECT_LT(s.valuesWaiting, static_cast<std::uint64_t>(kThreads));
}

}  // namespace
}  // namespace lumivane::metrics
