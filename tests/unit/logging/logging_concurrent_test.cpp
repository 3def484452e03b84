// Many threads log at once: every line must land whole, in exactly one file,
// however the rotations fall between them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "fakes.h"
#include "logging/format.h"
#include "logging/logger_core.h"
#include "logging/rotating_file.h"
#include "logging/sinks.h"
#include "support/support.h"

namespace lumivane::logging {
namespace {

namespace fs = std::filesystem;
using testfakes::AprilTwentyFifth;
using testfakes::RecordingOutput;

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 1500;

// A clock that moves one millisecond per reading, so that no two rotations
// share a backup name.
RotatingFile::Env TickingEnv(std::int64_t unit) {
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  RotatingFile::Env env;
  env.megabyte = unit;
  env.now = [ticks] { return AprilTwentyFifth(std::chrono::milliseconds(ticks->fetch_add(1))); };
  return env;
}

// Every file in `dir`, every line in them; fails on a torn line.
std::map<std::string, int> ReadLines(const std::string& dir, std::int64_t limit,
                                     std::size_t* files) {
  std::map<std::string, int> seen;
  *files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++*files;
    const std::string content = testsupport::ReadFile(e.path());
    EXPECT_LE(static_cast<std::int64_t>(content.size()), limit) << e.path();
    EXPECT_TRUE(content.empty() || content.back() == '\n') << e.path();
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) ++seen[line];
  }
  return seen;
}

std::string Payload(int thread, int i) {
  // Lengths vary so rotations fall at different places.
  return "t" + std::to_string(thread) + "-" + std::to_string(i) + "-" +
         std::string(static_cast<std::size_t>((thread * 7 + i) % 23), 'p');
}

TEST(Concurrency, RotatingFileKeepsEveryLineWholeInExactlyOneFile) {
  testsupport::TempDir dir;
  const std::string logDir = dir.path() + "/logs";
  // 40 units of 100 bytes; no backup is old or many enough to be deleted.
  RotatingFile file({logDir + "/svc.log", 40, 1, 100000}, TickingEnv(100));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLinesPerThread; ++i) file.Write(Payload(t, i) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  file.WaitForHousekeepingForTest();

  std::size_t files = 0;
  const auto seen = ReadLines(logDir, 4000, &files);
  EXPECT_GT(files, 50u);  // the test is only worth its name with many rotations
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesPerThread; ++i) {
      const auto it = seen.find(Payload(t, i));
      ASSERT_NE(it, seen.end()) << Payload(t, i);
      EXPECT_EQ(it->second, 1) << Payload(t, i);
    }
  }
}

// Each logging call writes its entry itself, or queues it for the writer
// thread; a small queue makes callers wait for room often.
class LoggerDelivery : public ::testing::TestWithParam<bool> {};

TEST_P(LoggerDelivery, EveryEntryReachesEverySinkWholeAndInOrder) {
  const bool background = GetParam();
  testsupport::TempDir dir;
  auto out = std::make_shared<RecordingOutput>();
  Logger::Options o;
  o.stderrOutput = std::make_shared<RecordingOutput>();
  o.stdoutOutput = out;
  o.background = background;
  o.queueBytes = 4096;
  Logger logger(std::move(o));
  logger.Init({"info", "info", {}});
  // File sinks as set-up makes them, but keeping every backup for the count;
  // the third shares the first one's file with a limit of its own, as two
  // entries naming one file do.
  std::vector<std::shared_ptr<RotatingFile>> files;
  for (const auto& [name, limit] : {std::pair{"/a/one.log", 8}, std::pair{"/b/two.log", 5}}) {
    files.push_back(std::make_shared<RotatingFile>(
        RotatingFile::Settings{dir.path() + name, limit, 1, 100000}, TickingEnv(1000)));
    logger.AddSink(std::make_shared<FileSink>(files.back(), limit * 1000), Level::Info);
  }
  logger.AddSink(std::make_shared<FileSink>(files[0], 6000), Level::Info);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesPerThread / 3; ++i) logger.Log(Level::Info, Payload(t, i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(logger.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(60)));

  const std::size_t total = kThreads * (kLinesPerThread / 3);
  std::istringstream text(out->data());
  std::size_t textLines = 0;
  // One thread's lines come out in the order of its calls.
  std::map<int, int> nextOf;
  for (std::string line; std::getline(text, line); ++textLines) {
    ASSERT_EQ(line.rfind("time=\"", 0), 0u) << line;
    const auto at = line.find("msg=t");
    ASSERT_NE(at, std::string::npos) << line;
    int thread = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "msg=t%d-%d-", &thread, &i), 2) << line;
    ASSERT_EQ(i, nextOf[thread]++) << line;
  }
  EXPECT_EQ(textLines, total);
  for (const auto& [sub, limit, copies] : {std::tuple{"a", 8000, 2}, std::tuple{"b", 5000, 1}}) {
    std::size_t fileCount = 0;
    const auto seen = ReadLines(dir.path() + "/" + sub, limit, &fileCount);
    EXPECT_GT(fileCount, 3u) << sub;
    EXPECT_EQ(seen.size(), total) << sub;
    for (const auto& [line, count] : seen) {
      EXPECT_EQ(count, copies) << line;
      EXPECT_EQ(line.rfind("{\"@timestamp\":\"", 0), 0u) << line;
      EXPECT_EQ(line.back(), '}') << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(InlineAndBackground, LoggerDelivery, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Background" : "Inline"; });

TEST(Concurrency, ColourIsDecidedOnceWhileOthersWait) {
  std::atomic<int> asked{0};
  const TextLineFormat format([&] {
    ++asked;
    std::this_thread::yield();
    return true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> coloured{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const std::string line = format.Render({AprilTwentyFifth(), Level::Info, "x"});
      coloured += line.rfind("\x1b[36mINFO", 0) == 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(coloured.load(), kThreads);
}

}  // namespace
}  // namespace lumivane::logging
