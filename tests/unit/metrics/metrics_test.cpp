// The switch metric keeps the last value and logs each change once.

#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logger.h"
#include "support/log_capture.h"

namespace lumivane::metrics {
namespace {

using logging::Level;

struct Case {
  const char* name;
  std::vector<bool> updates;
  std::vector<std::string> lines;  // info lines, in order
};

// In the last case the second false in a row adds no line, so four updates give three lines.
const Case kCases[] = {
    {"nothing_yet", {}, {}},
    {"first_false_is_no_change", {false}, {}},
    {"first_true_logged", {true}, {"Tdd changed to true"}},
    {"repeat_logged_once", {true, true, true}, {"Tdd changed to true"}},
    {"every_change_logged",
     {true, false, false, true},
     {"Tdd changed to true", "Tdd changed to false", "Tdd changed to true"}},
};

class MetricTest : public ::testing::TestWithParam<Case> {};

TEST_P(MetricTest, LogsChangesAndKeepsLastValue) {
  const Case& c = GetParam();
  // Set up before the store so that it is already capturing when the first update logs.
  testsupport::LogCapture cap;
  Store store;
  for (bool v : c.updates) store.UpdateTDD(v);
  EXPECT_EQ(cap.Messages(), c.lines);
  for (const auto& entry : cap.Entries()) EXPECT_EQ(entry.level, Level::Info);
  // With no updates the store must still hold its starting value, false; back() on an empty vector
  // is undefined, hence the check.
  EXPECT_EQ(store.Get(), c.updates.empty() ? false : c.updates.back());
}

// The case name becomes part of the test's name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, MetricTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane::metrics
