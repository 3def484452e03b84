// A test's view of the process-wide logger: while a LogCapture lives, every
// entry up to its threshold is recorded instead of written anywhere, and the
// logger's previous arrangement comes back when it goes. It swaps the whole
// arrangement through Logger::Replace, the logger's one hook for tests, so
// the logger itself carries nothing for them. One capture at a time: two
// tests capturing at once would each restore the other's arrangement.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/entry.h"
#include "logging/level.h"

namespace lumivane::testsupport {

class LogCapture {
 public:
  explicit LogCapture(logging::Level threshold = logging::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::Entry> Entries() const;
  // The messages of the recorded entries, in order.
  std::vector<std::string> Messages() const;
  // Whether an entry with exactly this level and message was recorded. The
  // result carries the captured lines, so EXPECT_TRUE(capture.Has(...)) and
  // EXPECT_FALSE(capture.Has(...)) show them when they fail.
  ::testing::AssertionResult Has(logging::Level level, std::string_view message) const;
  // The recorded entries one per line as "[level] message", for failure output.
  std::string Lines() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumivane::testsupport
