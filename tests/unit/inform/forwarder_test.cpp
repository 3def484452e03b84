#include "inform/forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "support/log_capture.h"
#include "unit/inform/fakes.h"

namespace lumivane::inform {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using platform::http::Result;
using testing::FakeClient;
using testing::FixedWallTime;
using testing::QeloConfig;

const std::string kUrl = "http://qelo.train:8080/tis";

// The forwarder on an event loop that the test turns by hand: a call
// returns once everything it set off has run.
class ForwarderTest : public ::testing::Test {
 protected:
  void Use(config::Config c) { config = std::move(c); }
  Forwarder& forwarder() {
    if (!forwarder_) {
      forwarder_ = std::make_unique<Forwarder>(Forwarder::Deps{
          .config = [this] { return config; },
          .client = &client,
          .executor = loop.get_executor(),
          .monotonic = [this] { return now; },
          .wall = FixedWallTime,
      });
    }
    return *forwarder_;
  }
  // Runs whatever is ready on the loop.
  void turn() {
    loop.restart();
    loop.run();
  }
  // One value through the forwarder; true when it was sent.
  bool inform(bool tdd) {
    std::optional<bool> sent;
    forwarder().Inform(tdd, [&](bool s) { sent = s; });
    turn();
    EXPECT_TRUE(sent.has_value()) << "the forward never ended";
    return sent.value_or(false);
  }

  boost::asio::io_context loop{1};

  config::Config config = QeloConfig(kUrl, 10s);
  FakeClient client;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  testsupport::LogCapture cap{Level::Trace};

 private:
  std::unique_ptr<Forwarder> forwarder_;
};

// One call of a throttle scenario: move the clock, call, expect.
struct Step {
  std::chrono::nanoseconds advance;
  bool tdd;
  bool wantSent;
};

struct ThrottleCase {
  const char* name;
  std::chrono::nanoseconds interval;
  std::vector<Step> steps;
};

class Throttle : public ForwarderTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(Throttle, SendsOrHoldsBack) {
  Use(QeloConfig(kUrl, GetParam().interval));
  std::size_t sent = 0;
  int i = 0;
  for (const Step& s : GetParam().steps) {
    now += s.advance;
    EXPECT_EQ(inform(s.tdd), s.wantSent) << "step " << i;
    if (s.wantSent) ++sent;
    EXPECT_EQ(client.Requests().size(), sent) << "step " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Throttle,
    ::testing::Values(
        ThrottleCase{"first_call_sends_even_the_initial_value", 10s, {{0s, true, true}}},
        ThrottleCase{
            "same_value_within_interval_held", 10s, {{0s, false, true}, {5s, false, false}}},
        ThrottleCase{"changed_value_goes_at_once", 10s, {{0s, false, true}, {1s, true, true}}},
        ThrottleCase{"same_value_after_interval_sent", 10s, {{0s, true, true}, {11s, true, true}}},
        ThrottleCase{"exactly_the_interval_is_within",
                     10s,
                     {{0s, true, true}, {10s, true, false}, {1ns, true, true}}},
        // A held-back call records nothing: the interval runs from the send.
        ThrottleCase{"hold_back_keeps_the_old_record",
                     10s,
                     {{0s, true, true}, {6s, true, false}, {6s, true, true}}},
        ThrottleCase{"interval_zero_sends_everything",
                     0s,
                     {{0s, true, true}, {0s, true, true}, {1ns, true, true}}},
        // Before the first send nothing is held back, whatever the interval.
        ThrottleCase{"largest_interval_still_sends_the_first_call",
                     std::chrono::nanoseconds::max(),
                     {{0s, true, true}, {24h, true, false}, {0s, false, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwarderTest, HoldBackLogsWholeSecondsAtDebug) {
  inform(false);
  now += 5s + 999ms;
  EXPECT_FALSE(inform(false));
  EXPECT_TRUE(
      cap.Has(Level::Debug,
              "Not sending status to IT, was send 5 seconds ago (and value has not changed)"));
}

// Values that arrive while a send is in flight wait their turn, and each is
// decided against the record of the one before it, in arrival order.
TEST_F(ForwarderTest, ValuesQueueBehindASendInFlight) {
  Use(QeloConfig(kUrl, 1h));
  client.Hold();
  std::vector<std::pair<int, bool>> ended;
  int i = 0;
  for (bool tdd : {false, false, true, true}) {
    const int n = i++;
    forwarder().Inform(tdd, [&ended, n](bool sent) { ended.emplace_back(n, sent); });
  }
  turn();
  EXPECT_TRUE(ended.empty()) << "everything waits for the first send";
  EXPECT_EQ(client.Requests().size(), 1u);

  now += 1s;
  ASSERT_TRUE(client.Release());
  turn();
  // The second finds the first one's record and is held back; the third,
  // a changed value, goes; the fourth waits for it.
  EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{0, true}, {1, false}}));
  EXPECT_EQ(client.Requests().size(), 2u);
  ASSERT_TRUE(client.Release());
  turn();
  EXPECT_EQ(ended,
            (std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {2, true}, {3, false}}));
  EXPECT_EQ(client.Requests().size(), 2u);
}

TEST_F(ForwarderTest, PutsTheMessageToTheConfiguredUrl) {
  Use(QeloConfig("http://it:secret@qelo.train/tis?x=1", 10s));
  EXPECT_TRUE(inform(false));
  const auto requests = client.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, "http://it:secret@qelo.train/tis?x=1");  // unchanged for the request
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, createLumivaneMessage(false, "2401", FixedWallTime));
  // ...but never shown with its password.
  EXPECT_EQ(
      cap.Messages(),
      std::vector<std::string>{"Send " + r.body + " to qelo @ http://it:xxxxx@qelo.train/tis?x=1"});
}

TEST_F(ForwarderTest, EveryPutIsBounded) {
  struct Case {
    std::chrono::nanoseconds configured, want;
  } cases[] = {{0s, 5s}, {-1s, 5s}, {200ms, 200ms}, {30s, 30s}};
  bool tdd = false;
  for (const auto& c : cases) {
    Use(QeloConfig(kUrl, 10s, c.configured));
    tdd = !tdd;  // a changed value always goes
    inform(tdd);
    ASSERT_FALSE(client.Requests().empty());
    EXPECT_EQ(client.Requests().back().timeout, c.want);
  }
}

struct OutcomeCase {
  const char* name;
  Result answer;
  std::vector<std::pair<Level, std::string>> wantAfterSendLine;
};

class Outcomes : public ForwarderTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, LogTheFailureTable) {
  client.Answer(GetParam().answer);
  EXPECT_TRUE(inform(true));
  const auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 1 + GetParam().wantAfterSendLine.size());
  EXPECT_EQ(entries[0].level, Level::Debug);
  EXPECT_TRUE(entries[0].message.starts_with("Send {\"VRX-Header\""));
  EXPECT_TRUE(entries[0].message.ends_with("} to qelo @ " + kUrl));
  for (std::size_t i = 0; i < GetParam().wantAfterSendLine.size(); ++i) {
    EXPECT_EQ(entries[i + 1].level, GetParam().wantAfterSendLine[i].first);
    EXPECT_EQ(entries[i + 1].message, GetParam().wantAfterSendLine[i].second);
  }
}

const std::string kRefused = "Put \"" + kUrl + "\": Failed to connect";

INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(
        OutcomeCase{"server_error_is_success", {Result::Outcome::Response, 500, ""}, {}},
        OutcomeCase{"redirect_answer_is_success", {Result::Outcome::Response, 302, ""}, {}},
        OutcomeCase{"no_response",
                    {Result::Outcome::Transport, 0, kRefused},
                    {{Level::Error, "PUT failed to IT " + kUrl + " " + kRefused},
                     {Level::Error, "IT send failed " + kRefused}}},
        OutcomeCase{"bad_url",
                    {Result::Outcome::BadUrl, 0, "parse \"x\": Bad URL"},
                    {{Level::Error, "Error building http(s) request to IT"},
                     {Level::Error, "IT send failed parse \"x\": Bad URL"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwarderTest, AFailedSendIsRecordedAsASend) {
  client.Answer({Result::Outcome::Transport, 0, "Put \"x\": refused"});
  EXPECT_TRUE(inform(false));
  now += 3s;
  EXPECT_FALSE(inform(false));  // not retried within the interval
  EXPECT_EQ(client.Requests().size(), 1u);
  now += 1s;
  EXPECT_TRUE(inform(true));  // a changed value goes at once
  EXPECT_EQ(client.Requests().size(), 2u);
}

TEST_F(ForwarderTest, ABlankUrlIsReportedOnceAndNeverSent) {
  Use(QeloConfig("", 10s));
  EXPECT_TRUE(inform(true));
  EXPECT_EQ(cap.Messages(),
            std::vector<std::string>{"IT send failed Qelo URL is blank not sending to IT"});
  EXPECT_TRUE(cap.Has(Level::Error, "IT send failed Qelo URL is blank not sending to IT"));
  for (bool tdd : {false, true, false}) {
    now += 1s;
    EXPECT_TRUE(inform(tdd));
  }
  EXPECT_EQ(cap.Messages().size(), 1u);
  EXPECT_TRUE(client.Requests().empty());
}

}  // namespace
}  // namespace lumivane::inform
