// The listener's own lines on standard error: whole and in order, and never
// waited for when the reader has stopped; what the backlog cannot hold is
// dropped and counted.
#include "listener/error_lines.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/support.h"

namespace lumivane::listener {
namespace {

// Records each write; while held, the writing thread waits inside its write.
class Reader {
 public:
  ErrorLines::WriteLine Write() {
    return [this](std::string_view text) {
      std::unique_lock lock(mu_);
      written_.emplace_back(text);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    };
  }
  void Hold() {
    const std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    const std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<std::string> Written() {
    const std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::string> written_;
};

// 28 characters; 29 bytes with the newline.
std::string line(int n) { return "listener: line " + std::string(12, '-') + std::to_string(n); }

TEST(ErrorLines, EveryLineWholeAndInOrderAndWhatWaitsIsWrittenAtTheEnd) {
  Reader reader;
  std::vector<std::string> expected;
  {
    ErrorLines lines(reader.Write(), 64 * 1024);
    for (int i = 0; i < 100; ++i) {
      lines.Add(line(i));
      expected.push_back(line(i) + "\n");
    }
  }
  EXPECT_EQ(reader.Written(), expected);
}

TEST(ErrorLines, AHeldUpReaderCostsLinesNotWaitsAndTheLossIsCounted) {
  Reader reader;
  // Room for the line being written and three more.
  ErrorLines lines(reader.Write(), 4 * 29 + 10);
  reader.Hold();
  lines.Add(line(0));
  ASSERT_TRUE(testsupport::Eventually([&] { return reader.Written().size() == 1; }));
  // The thread is inside its write of line 0: three lines fit behind it,
  // the next two are dropped, and none of these calls waits.
  for (int i = 1; i <= 5; ++i) lines.Add(line(i));
  reader.Release();
  ASSERT_TRUE(testsupport::Eventually([&] { return reader.Written().size() == 4; }));

  lines.Add(line(6));
  ASSERT_TRUE(testsupport::Eventually([&] { return reader.Written().size() == 5; }));
  const std::vector<std::string> expected = {
      line(0) + "\n",
      line(1) + "\n",
      line(2) + "\n",
      line(3) + "\n",
      "listener: 2 lines dropped while standard error was held up\n" + line(6) + "\n",
  };
  EXPECT_EQ(reader.Written(), expected);
}

}  // namespace
}  // namespace lumivane::listener
