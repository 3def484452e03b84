// Updates from many request threads at once: the lines logged under the lock
// follow the order of the changes, so they alternate and end with the value
// that is stored.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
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

}  // namespace
}  // namespace lumivane::metrics
