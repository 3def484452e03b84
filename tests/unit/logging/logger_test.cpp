/*
 * Drives Logger with recording outputs, a hand-set clock and real files in a temporary directory,
 * then compares what arrived with rendered lines. Most tests build a logger through the fixture's
 * Make, call Init with a default level, a standard output level and a list of files, log some
 * entries and read the sinks. Without a background writer the results can be read as soon as Log
 * returns; with one, the tests call Flush first, except after a panic. The last tests cover a file
 * descriptor in non-blocking mode and the free function Logf.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "fakes.h"
#include "logging/format.h"
#include "logging/logger_core.h"
#include "support/log_capture.h"
#include "support/support.h"

namespace lumivane::logging {
namespace {

namespace fs = std::filesystem;
using testfakes::AprilTwentyFifth;
using testfakes::GatedOutput;
using testfakes::ManualClock;
using testfakes::RecordingOutput;

struct Want {
  Level level;
  std::string message;  // "{dir}" stands for the test's directory
};

// What every arrangement case logs after set-up: one entry per level below
// panic, each with its level's name as the message.
const Level kBatch[] = {Level::Fatal, Level::Error, Level::Warning,
                        Level::Info,  Level::Debug, Level::Trace};

// Relies on graver levels having smaller values: UpTo(Level::Warning) appends fatal, error and
// warning. Entries given in `before` stay in front, just as warnings raised by Init come ahead of
// the batch.
std::vector<Want> UpTo(Level most, std::vector<Want> before = {}) {
  for (Level l : kBatch) {
    if (l <= most) before.push_back({l, std::string(LevelName(l))});
  }
  return before;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because setenv may invalidate the pointer that getenv returned. An unset
    // TZ leaves savedTz_ empty, which tells TearDown to unset it again.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    // Comes after setenv, so that times rendered from here on use the new zone; the literal stamps
    // expected below are in UTC.
    ResetTimeZoneCacheForTest();
  }
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ResetTimeZoneCacheForTest();
  }

  // Outputs and clock are taken from the fixture at this moment, so a test that swaps err_ or out_
  // must do so before calling Make. Passing an output for standard output also turns the
  // background writer on; without one, logging runs inline and writes to out_.
  std::unique_ptr<Logger> Make(RotatingFile::Env files = {},
                               std::shared_ptr<Output> stdoutOutput = nullptr) {
    Logger::Options o;
    o.stderrOutput = err_;
    o.stdoutOutput = stdoutOutput ? stdoutOutput : out_;
    o.background = stdoutOutput != nullptr;
    // Captures the shared pointer itself, so the clock lives as long as the logger, and a later
    // Advance on clock_ shows in its readings.
    o.now = [c = clock_] { return (*c)(); };
    // Counts the call in place of ending the process, so a test can go on after a panic and check
    // what was written.
    o.exitAfterPanic = [this] { ++exits_; };
    o.files = std::move(files);
    return std::make_unique<Logger>(std::move(o));
  }
  std::string Expand(std::string s) const {
    const std::string key = "{dir}";
    for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key)) {
      s.replace(pos, key.size(), dir_.path());
    }
    return s;
  }
  // Uses the real formatter to build the expectation, so tests that call this check which entries
  // arrive and in what order. The text layout itself is pinned by the tests that compare with
  // literal strings.
  std::string TextLines(const std::vector<Want>& wants) const {
    std::string out;
    for (const Want& w : wants) {
      out += TextLineFormat().Render({AprilTwentyFifth(), w.level, Expand(w.message)});
    }
    return out;
  }
  std::string JsonLines(const std::vector<Want>& wants) const {
    std::string out;
    for (const Want& w : wants) {
      out += JsonLineFormat().Render({AprilTwentyFifth(), w.level, Expand(w.message)});
    }
    return out;
  }
  std::string File(const std::string& name) const { return dir_.path() + "/" + name; }

  testsupport::TempDir dir_;
  std::shared_ptr<RecordingOutput> err_ = std::make_shared<RecordingOutput>();
  std::shared_ptr<RecordingOutput> out_ = std::make_shared<RecordingOutput>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(AprilTwentyFifth());
  int exits_ = 0;
  std::optional<std::string> savedTz_;
};

// Before Init the logger already has a threshold of info, so the debug entry vanishes. The message
// with blanks is quoted, the single word "bad" is not.
TEST_F(LoggerTest, BeforeSetUpTextLinesGoToStandardErrorAtInfo) {
  auto logger = Make();
  logger->Log(Level::Info, "Using config/config.yaml as config");
  logger->Log(Level::Debug, "dropped");
  logger->Log(Level::Error, "bad");
  EXPECT_EQ(err_->data(),
            "time=\"2024-04-25T13:36:20Z\" level=info msg=\"Using config/config.yaml as config\"\n"
            "time=\"2024-04-25T13:36:20Z\" level=error msg=bad\n");
  EXPECT_EQ(out_->data(), "");
}

TEST_F(LoggerTest, BeforeSetUpATerminalGetsColouredLines) {
  err_ = std::make_shared<RecordingOutput>(/*terminal=*/true);
  auto logger = Make();
  // The coloured form shows seconds since the logger was made, not a date: three seconds after
  // Make gives [0003].
  clock_->Advance(std::chrono::seconds(3));
  logger->Log(Level::Warning, "careful");
  // The message is padded to 44 columns, here 7 letters and 37 blanks, and one more blank precedes
  // the newline.
  EXPECT_EQ(err_->data(), "\x1b[33mWARN\x1b[0m[0003] careful" + std::string(37, ' ') + " \n");
}

TEST_F(LoggerTest, AfterSetUpStandardOutputIsNeverColoured) {
  err_ = std::make_shared<RecordingOutput>(true);
  // Both outputs claim to be terminals, so plain text here cannot come from the terminal check
  // answering no.
  out_ = std::make_shared<RecordingOutput>(true);
  auto logger = Make();
  logger->Init({"info", "info", {}});
  logger->Log(Level::Info, "ok");
  EXPECT_EQ(out_->data(), "time=\"2024-04-25T13:36:20Z\" level=info msg=ok\n");
  EXPECT_EQ(err_->data(), "");
}

struct ArrangementCase {
  const char* name;
  Config config;  // file names are relative to the test's directory
  std::vector<Want> wantStderr;
  std::vector<Want> wantStdout;
  std::vector<std::vector<Want>> wantFiles;  // one per log file
};

// Combines the fixture with the parameter interface; TestWithParam would bring in a second
// ::testing::Test base.
class Arrangement : public LoggerTest, public ::testing::WithParamInterface<ArrangementCase> {};

TEST_P(Arrangement, RoutesEachEntryByThresholdAndSinkLevels) {
  const ArrangementCase& c = GetParam();
  // The parameter is const and shared, so the file names are made absolute in a copy.
  Config config = c.config;
  for (LogFile& f : config.LogFiles) f.Filename = File(f.Filename);
  auto logger = Make();
  logger->Init(config);
  // The batch leaves panic out because a panic would add its own report to standard error and call
  // the exit hook.
  for (Level l : kBatch) logger->Log(l, LevelName(l));

  EXPECT_EQ(err_->data(), TextLines(c.wantStderr));
  EXPECT_EQ(out_->data(), TextLines(c.wantStdout));
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(config.LogFiles.size(), c.wantFiles.size());
  for (std::size_t i = 0; i < c.wantFiles.size(); ++i) {
    EXPECT_EQ(testsupport::ReadFile(config.LogFiles[i].Filename), JsonLines(c.wantFiles[i]))
        << c.config.LogFiles[i].Filename;
  }
  // One write call per standard-output line.
  EXPECT_EQ(out_->writes(), static_cast<int>(c.wantStdout.size()));
}

// The config fields are default level, standard output level and files. Where a warning lands
// shows how far Init had got: a bad default or standard output level is reported on standard
// error, a bad file filter through the sinks already added. With b.log's filter "verbose", the
// warning reaches standard output and a.log but not b.log, which then takes all the threshold lets
// through. An absent filter {} is silent, while "" is present and bad. A filter of "trace" under a
// debug threshold still stops at debug.
INSTANTIATE_TEST_SUITE_P(
    Table, Arrangement,
    ::testing::Values(
        ArrangementCase{"warn_in_capitals_sets_the_threshold",
                        {"WARN", "trace", {{"a.log", {}, {}}}},
                        {},
                        UpTo(Level::Warning),
                        {UpTo(Level::Warning)}},
        ArrangementCase{
            "leading_blank_falls_back_to_info",
            {" info", "trace", {}},
            {{Level::Warning, "failed to parse default loglevel  info, using info level"}},
            UpTo(Level::Info),
            {}},
        ArrangementCase{"absent_default_level",
                        {"", "info", {}},
                        {{Level::Warning, "failed to parse default loglevel , using info level"}},
                        UpTo(Level::Info),
                        {}},
        ArrangementCase{
            "error_threshold_narrows_stdout", {"error", "debug", {}}, {}, UpTo(Level::Error), {}},
        ArrangementCase{"absent_stdout_level_shows_errors_only",
                        {"debug", "", {{"a.log", {}, {}}}},
                        {{Level::Warning, "failed to parse stdout loglevel , using error level"}},
                        UpTo(Level::Error),
                        {UpTo(Level::Debug)}},
        ArrangementCase{
            "bad_filter_warns_through_earlier_sinks_only",
            {"info", "warning", {{"a.log", {}, {}}, {"b.log", "verbose", {}}}},
            {},
            UpTo(Level::Warning,
                 {{Level::Warning, "failed to parse loglevel verbose for {dir}/b.log"}}),
            {UpTo(Level::Info,
                  {{Level::Warning, "failed to parse loglevel verbose for {dir}/b.log"}}),
             UpTo(Level::Info)}},
        ArrangementCase{
            "empty_filter_is_present_and_bad",
            {"info", "info", {{"a.log", "", {}}}},
            {},
            UpTo(Level::Info, {{Level::Warning, "failed to parse loglevel  for {dir}/a.log"}}),
            {UpTo(Level::Info)}},
        ArrangementCase{"filters_narrow_but_never_widen",
                        {"debug", "error", {{"a.log", "Warn", {}}, {"b.log", "trace", {}}}},
                        {},
                        UpTo(Level::Error),
                        {UpTo(Level::Warning), UpTo(Level::Debug)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, SizeLimitGoesToTheFileUnchanged) {
  RotatingFile::Env env;
  // Shrinks the unit to 100 bytes, so a configured size of 1 means 100 bytes and two short lines
  // are enough to rotate.
  env.megabyte = 100;
  auto logger = Make(env);
  // The size of -1 must reach the file as a negative limit, which refuses any line before the file
  // is created. Were it replaced by a default, neg.log would exist.
  logger->Init({"info", "error", {{File("neg.log"), {}, -1}, {File("small.log"), {}, 1}}});
  const std::string message(20, 'm');  // a JSON line of 87 bytes
  logger->Log(Level::Info, message);
  logger->Log(Level::Info, message);  // does not fit in 100 bytes: rotates
  EXPECT_FALSE(fs::exists(File("neg.log")));
  EXPECT_EQ(testsupport::ReadFile(File("small.log")), JsonLines({{Level::Info, message}}));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // rfind with position 0 tests for a prefix, and the comparison adds 1 for a match. The current
    // file, small.log, does not match "small-".
    backups += e.path().filename().string().rfind("small-", 0) == 0;
  }
  EXPECT_EQ(backups, 1);
}

// Two entries naming one file, however spelt, share one writer: every line
// either admits lands whole, none over another, and each entry keeps its own
// size limit.
TEST_F(LoggerTest, OneFileNamedTwiceGetsEveryLineWhole) {
  RotatingFile::Env env;
  env.megabyte = 100;
  auto logger = Make(env);
  // The directory "sub" does not exist when Init runs, so the second spelling has to be recognised
  // as the same file without opening it. With the unit of 100, its size of 3 means 300 bytes.
  logger->Init(
      {"info", "error", {{File("a.log"), {}, {}}, {dir_.path() + "/./sub/../a.log", "error", 3}}});
  logger->Log(Level::Info, "one");
  logger->Log(Level::Error, "two");
  logger->Log(Level::Info, "three");
  // "two" appears twice because both entries admit errors; the info lines pass only the first
  // entry, which has no filter.
  const std::string first = JsonLines(
      {{Level::Info, "one"}, {Level::Error, "two"}, {Level::Error, "two"}, {Level::Info, "three"}});
  EXPECT_EQ(testsupport::ReadFile(File("a.log")), first);
  // 280 bytes so far. The next line fits the first entry's 500 bytes, but
  // not the second entry's 300: the second rotates before writing it.
  logger->Log(Level::Error, "four");
  // The first copy of "four" went to the old file, so only the second entry's copy is here and the
  // backup ends with the other.
  EXPECT_EQ(testsupport::ReadFile(File("a.log")), JsonLines({{Level::Error, "four"}}));
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // Collects whatever is not a.log, so the count of one below also rules out a stray file made
    // from the second spelling.
    if (e.path().filename() != "a.log") backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(backups[0]), first + JsonLines({{Level::Error, "four"}}));
}

TEST_F(LoggerTest, ClosedStandardOutputCostsOnlyItsOwnLine) {
  out_->FailWith(std::errc::bad_file_descriptor);
  auto logger = Make();
  logger->Init({"debug", "info", {{File("a.log"), {}, {}}}});
  logger->Log(Level::Info, "one");
  logger->Log(Level::Debug, "beyond stdout");
  logger->Log(Level::Error, "two");
  // The text of an error code comes from the platform's library, so it is asked for here instead
  // of written out.
  const std::string hook =
      "Failed to fire hook: " + std::make_error_code(std::errc::bad_file_descriptor).message() +
      "\n";
  // Two failure lines for three entries: the debug entry is beyond standard output's level of
  // info, so no write is tried and none fails.
  EXPECT_EQ(err_->data(), hook + hook);
  // The sinks after the failing one still receive every entry.
  EXPECT_EQ(
      testsupport::ReadFile(File("a.log")),
      JsonLines({{Level::Info, "one"}, {Level::Debug, "beyond stdout"}, {Level::Error, "two"}}));
}

// Refuses each entry with the same error, standing in for a broken sink at a chosen place in the
// order.
class FailingSink : public Sink {
 public:
  std::error_code Emit(const Entry&) override {
    return std::make_error_code(std::errc::broken_pipe);
  }
};

class CountingSink : public Sink {
 public:
  std::error_code Emit(const Entry& e) override {
    messages.push_back(e.message);
    return {};
  }
  // Filled without a lock, which suits a logger that writes inline from a single thread.
  std::vector<std::string> messages;
};

TEST_F(LoggerTest, EveryFailingSinkReportsAndLaterSinksStillReceive) {
  auto logger = Make();
  // With standard output at panic, the info entry below is not written there, which leaves the
  // added sinks as the only ones in play.
  logger->Init({"info", "panic", {}});
  auto counting = std::make_shared<CountingSink>();
  // The sinks are added in the order they are to be served: two failures first, so the third
  // proves that neither stops the round.
  logger->AddSink(std::make_shared<FailingSink>(), Level::Trace);
  logger->AddSink(std::make_shared<FailingSink>(), Level::Trace);
  logger->AddSink(counting, Level::Trace);
  logger->Log(Level::Info, "x");
  const std::string hook =
      "Failed to fire hook: " + std::make_error_code(std::errc::broken_pipe).message() + "\n";
  EXPECT_EQ(err_->data(), hook + hook);
  EXPECT_THAT(counting->messages, ::testing::ElementsAre("x"));
}

// Standard output and both files get the formatted entry, while standard error gets just the
// "panic: " report. The test can read all this because the exit hook returns.
TEST_F(LoggerTest, PanicReachesEverySinkThenEnds) {
  auto logger = Make();
  logger->Init({"error", "error", {{File("a.log"), "error", {}}, {File("b.log"), {}, {}}}});
  logger->Log(Level::Panic, "Illegal listener port 80a");
  EXPECT_EQ(out_->data(), TextLines({{Level::Panic, "Illegal listener port 80a"}}));
  for (const char* f : {"a.log", "b.log"}) {
    EXPECT_EQ(testsupport::ReadFile(File(f)),
              JsonLines({{Level::Panic, "Illegal listener port 80a"}}));
  }
  EXPECT_EQ(err_->data(), "panic: Illegal listener port 80a\n");
  EXPECT_EQ(exits_, 1);
}

// With the writer thread, a logging call only queues: standard output that
// stops taking lines holds up no caller, and once it takes them again every
// entry arrives in order, with the failure lines and the panic's order kept.
TEST_F(LoggerTest, ABackgroundWriterHoldsUpNoCallerAndKeepsEveryRule) {
  // The gate passes its lines on to out_, so out_ stays empty until Open. Handing the gate to Make
  // is also what selects the background writer.
  auto gate = std::make_shared<GatedOutput>(out_);
  auto logger = Make({}, gate);
  logger->Init({"debug", "info", {{File("a.log"), {}, {}}}});
  // A function, not a fixed time, so that each Flush gets its own ten seconds.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };

  std::atomic<bool> returned{false};
  // Logs from a second thread, so this one can watch whether the calls return while the writer is
  // held.
  std::thread caller([&] {
    logger->Log(Level::Info, "one");
    logger->Log(Level::Debug, "beyond stdout");
    logger->Log(Level::Error, "two");
    returned = true;
  });
  // The writer waits in the first line; the caller has long returned.
  EXPECT_TRUE(testsupport::Eventually([&] { return returned && gate->waiting() == 1; }));
  caller.join();
  EXPECT_EQ(out_->data(), "");
  gate->Open();
  // Needed before reading any sink: Open only lets the writer go on, and queued entries may still
  // be on their way.
  ASSERT_TRUE(logger->Flush(soon()));
  EXPECT_EQ(out_->data(), TextLines({{Level::Info, "one"}, {Level::Error, "two"}}));
  EXPECT_EQ(
      testsupport::ReadFile(File("a.log")),
      JsonLines({{Level::Info, "one"}, {Level::Debug, "beyond stdout"}, {Level::Error, "two"}}));

  // A refused line still costs its own failure line, per entry.
  out_->FailWith(std::errc::bad_file_descriptor);
  logger->Log(Level::Info, "three");
  logger->Log(Level::Info, "four");
  ASSERT_TRUE(logger->Flush(soon()));
  const std::string hook =
      "Failed to fire hook: " + std::make_error_code(std::errc::bad_file_descriptor).message() +
      "\n";
  // Both entries pass standard output's level, so each adds a failure line; the debug entry
  // earlier added none.
  EXPECT_EQ(err_->data(), hook + hook);

  // A panic is written everywhere before the fault report and the end.
  logger->Log(Level::Panic, "Illegal listener port 80a");
  // Read without a Flush: the panic call returns only after the queue is written. The third
  // failure line is the panic's own, refused by standard output before the report.
  EXPECT_EQ(err_->data(), hook + hook + hook + "panic: Illegal listener port 80a\n");
  EXPECT_EQ(testsupport::ReadFile(File("a.log")),
            JsonLines({{Level::Info, "one"},
                       {Level::Debug, "beyond stdout"},
                       {Level::Error, "two"},
                       {Level::Info, "three"},
                       {Level::Info, "four"},
                       {Level::Panic, "Illegal listener port 80a"}}));
  EXPECT_EQ(exits_, 1);
}

// Once the process is to end by a deadline, a full queue behind a standard
// output that takes nothing more holds no caller past it: the caller already
// waiting for room is released, later ones do not wait, and their entries
// are lost rather than the exit.
TEST_F(LoggerTest, PastTheEndNoCallerWaitsForRoomInAFullQueue) {
  auto gate = std::make_shared<GatedOutput>(out_);
  // Built by hand because Make does not set queueBytes.
  Logger::Options o;
  o.stderrOutput = err_;
  o.stdoutOutput = gate;
  o.background = true;
  o.queueBytes = 1;  // room for one entry besides the one being written
  o.now = [c = clock_] { return (*c)(); };
  Logger logger(std::move(o));
  logger.Init({"info", "info", {}});

  logger.Log(Level::Info, "one");
  // The writer must have taken "one" out of the queue first; otherwise "two" would find the queue
  // full and wait here for good.
  ASSERT_TRUE(testsupport::Eventually([&] { return gate->waiting() == 1; }));
  logger.Log(Level::Info, "two");
  // "two" now fills the queue, so this call has to wait for room.
  std::thread waiting([&] { logger.Log(Level::Info, "three"); });
  // The deadline is already reached. The outcome is the same if the thread has not yet got to its
  // Log call, since callers arriving after this do not wait either.
  logger.EndBy(std::chrono::steady_clock::now());
  // Would hang if EndBy left the waiting caller blocked, as the gate is still shut.
  waiting.join();
  logger.Log(Level::Info, "four");

  gate->Open();
  ASSERT_TRUE(logger.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // "one" was being written and "two" was queued, so both survive; "three" and "four" found no
  // room.
  EXPECT_EQ(out_->data(), TextLines({{Level::Info, "one"}, {Level::Info, "two"}}));
}

TEST_F(LoggerTest, OneEntryCarriesOneTimeInEverySink) {
  // A clock that moves on every reading.
  auto logger = [&] {
    Logger::Options o;
    o.stderrOutput = err_;
    o.stdoutOutput = out_;
    // If the sinks read the clock separately, their stamps would differ by at least a second and
    // the comparison below would fail.
    o.now = [c = clock_] {
      c->Advance(std::chrono::seconds(1));
      return (*c)();
    };
    return std::make_unique<Logger>(std::move(o));
  }();
  logger->Init({"info", "info", {{File("a.log"), {}, {}}}});
  logger->Log(Level::Info, "same");
  const std::string text = out_->data();
  const std::string json = testsupport::ReadFile(File("a.log"));
  // Guards the substr calls, which throw when the start lies beyond the end of the string.
  ASSERT_GE(text.size(), 31u);
  ASSERT_GE(json.size(), 40u);
  // The 20-character stamp starts after time=" (6 characters) in the text line and after
  // {"@timestamp":" (15 characters) in the JSON line.
  EXPECT_EQ(text.substr(6, 20), json.substr(15, 20));
}

// An argument that reveals whether it was formatted: its formatter raises the counter it points
// to.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace lumivane::logging

// A specialisation cannot be declared inside the project's namespace, so that is closed above and
// reopened below. It must also come before the first Logf call that uses Costly.
template <>
struct fmt::formatter<lumivane::logging::Costly> : fmt::formatter<int> {
  auto format(const lumivane::logging::Costly& c, format_context& ctx) const {
    ++*c.formatted;
    // Prints the counter after raising it, so the first formatting yields 1.
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace lumivane::logging {
namespace {

// Standard output inherited in non-blocking mode: a full pipe makes the
// writer wait for room, so the line arrives whole instead of torn or lost.
TEST(FdOutputTest, ANonBlockingPipeGetsTheWholeLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::size_t filled = 0;
  // Fills the pipe until a write fails for lack of room. The bytes are counted because they reach
  // the reader ahead of the line.
  for (const std::string chunk(4096, 'f');;) {
    const ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Longer than the pipe holds, so the writer meets a full pipe whenever the
  // reader starts.
  const std::string line = std::string(300'000, 'x') + "\n";
  // Set by the writer thread and read only after join, so it needs no atomic; `done` is read while
  // the thread runs and does.
  std::error_code ec;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    ec = FdOutput(fds[1]).Write(line);
    done = true;
  });
  std::string received;
  for (;;) {
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      // An empty poll alone does not end the loop, since the writer may just be between two
      // writes.
      if (done) break;
      continue;
    }
    char buffer[8192];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // The read end is non-blocking too, so a read may return -1, which must not be taken as a
    // length.
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(ec) << ec.message();
  // Checked first so that substr starts within the string; it skips the filler and leaves the line
  // alone.
  ASSERT_EQ(received.size(), filled + line.size());
  EXPECT_EQ(received.substr(filled), line);
}

TEST(ModuleFunctions, FormatOnlyWhatPassesTheThreshold) {
  testsupport::LogCapture cap(Level::Info);
  int formatted = 0;
  Logf(Level::Debug, "skipped {}", Costly{&formatted});
  // The arguments of an entry below the threshold are passed but not formatted, so a costly
  // formatter costs nothing there.
  EXPECT_EQ(formatted, 0);
  Logf(Level::Info, "Tdd changed to {}", true);
  Logf(Level::Warning, "count {}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_TRUE(cap.Has(Level::Info, "Tdd changed to true"));
  // Exactly these two, in call order: the debug entry was not captured, and "count 1" shows a
  // single formatting.
  EXPECT_THAT(cap.Messages(), ::testing::ElementsAre("Tdd changed to true", "count 1"));
}

}  // namespace
}  // namespace lumivane::logging
