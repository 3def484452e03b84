#include "inform/forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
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
          .config = [this] { return std::make_shared<const config::Config>(config); },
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

// --- Coalescing: values that arrive while a send is in flight ---

// One step of a scenario on a client that holds every answer back: a status
// value from the next publisher, the information system answering the
// oldest PUT held, or the clock moving on.
struct Flow {
  enum Kind { Value, Answer, Wait } kind;
  bool tdd = false;
  std::chrono::nanoseconds advance{};
};
Flow value(bool tdd) { return {Flow::Value, tdd, {}}; }
Flow answerPut() { return {Flow::Answer, false, {}}; }
Flow wait(std::chrono::nanoseconds d) { return {Flow::Wait, false, d}; }

// A publisher's answer: who (numbered from 0 in arrival order), whether a
// send was attempted, and how many PUTs had been answered by then.
struct Answered {
  int publisher;
  bool sent;
  int putsAnswered;
  bool operator==(const Answered&) const = default;
};
void PrintTo(const Answered& a, std::ostream* os) {
  *os << "{" << a.publisher << ", " << (a.sent ? "sent" : "held") << ", after " << a.putsAnswered
      << "}";
}

struct CoalesceCase {
  const char* name;
  std::chrono::nanoseconds interval;
  std::vector<Flow> flow;
  std::vector<bool> wantPuts;  // the values PUT, in order
  std::vector<Answered> wantAnswered;
};

void PrintTo(const CoalesceCase& c, std::ostream* os) { *os << c.name; }

class Coalescing : public ForwarderTest, public ::testing::WithParamInterface<CoalesceCase> {};

TEST_P(Coalescing, OnlyTheNewestWaitingValueIsDecided) {
  Use(QeloConfig(kUrl, GetParam().interval));
  client.Hold();
  std::vector<Answered> answered;
  int publishers = 0, putsAnswered = 0;
  for (const Flow& f : GetParam().flow) {
    switch (f.kind) {
      case Flow::Value: {
        const int n = publishers++;
        forwarder().Inform(f.tdd, [&answered, &putsAnswered, n](bool sent) {
          answered.push_back({n, sent, putsAnswered});
        });
        break;
      }
      case Flow::Answer:
        ASSERT_TRUE(client.Release()) << "no PUT in flight";
        ++putsAnswered;
        break;
      case Flow::Wait:
        now += f.advance;
        break;
    }
    turn();
  }
  std::vector<bool> puts;
  for (const auto& r : client.Requests()) {
    puts.push_back(r.body.find("\"switchValue\":true") != std::string::npos);
  }
  EXPECT_EQ(puts, GetParam().wantPuts);
  EXPECT_EQ(answered, GetParam().wantAnswered);
  EXPECT_EQ(forwarder().Unfinished(), static_cast<std::size_t>(publishers) - answered.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Coalescing,
    ::testing::Values(
        // Each value is decided the moment it comes, exactly as without a queue.
        CoalesceCase{"nothing_waits_while_the_system_answers",
                     1h,
                     {value(false), answerPut(), value(false), value(true), answerPut()},
                     {false, true},
                     {{0, true, 1}, {1, false, 1}, {2, true, 2}}},
        // The newest waiting value differs from the last one sent: it goes,
        // and everyone who waited is answered when its PUT is answered.
        CoalesceCase{
            "waiting_values_go_as_the_newest_one",
            1h,
            {value(false), value(true), value(false), value(true), answerPut(), answerPut()},
            {false, true},
            {{0, true, 1}, {1, true, 2}, {2, true, 2}, {3, true, 2}}},
        // The newest waiting value equals the last one sent: the throttle
        // holds it back, and everyone who waited is answered at once.
        CoalesceCase{"newest_equal_to_the_last_sent_is_held_back",
                     1h,
                     {value(false), value(true), value(false), answerPut()},
                     {false},
                     {{0, true, 1}, {1, false, 1}, {2, false, 1}}},
        // With no interval nothing is held back: the newest goes even when equal.
        CoalesceCase{"without_an_interval_the_newest_always_goes",
                     0s,
                     {value(true), value(false), value(true), answerPut(), answerPut()},
                     {true, true},
                     {{0, true, 1}, {1, true, 2}, {2, true, 2}}},
        // The interval counts from the end of the last send.
        CoalesceCase{
            "interval_counts_from_the_end_of_the_send",
            10s,
            {value(true), wait(11s), value(true), answerPut(), wait(11s), value(true), answerPut()},
            {true, true},
            {{0, true, 1}, {1, false, 1}, {2, true, 2}}},
        // A value that comes during the second send waits for it, not for
        // the first.
        CoalesceCase{"each_send_gathers_its_own_waiting_values",
                     1h,
                     {value(false), value(true), answerPut(), value(false), value(true),
                      value(false), answerPut(), answerPut()},
                     {false, true, false},
                     {{0, true, 1}, {1, true, 2}, {2, true, 3}, {3, true, 3}, {4, true, 3}}},
        // A hung system and a publisher flipping the switch: when the system
        // comes back it gets two PUTs, the newest value last.
        CoalesceCase{"a_burst_behind_a_hung_send_gives_one_more_put",
                     1h,
                     [] {
                       std::vector<Flow> f{value(true)};
                       // true, false, ... and false last.
                       for (int i = 0; i < 100; ++i) f.push_back(value(i % 2 == 0));
                       f.push_back(answerPut());
                       f.push_back(answerPut());
                       return f;
                     }(),
                     {true, false},
                     [] {
                       std::vector<Answered> a{{0, true, 1}};
                       for (int i = 1; i <= 100; ++i) a.push_back({i, true, 2});
                       return a;
                     }()}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the loop to its end the way the service's loop does: an exception
// that escapes a handler is caught there and the loop turns on. Returns what
// escaped, in order.
std::vector<std::string> turnCatching(boost::asio::io_context& loop) {
  std::vector<std::string> escaped;
  loop.restart();
  for (;;) {
    try {
      loop.run();
      return escaped;
    } catch (const std::exception& e) {
      escaped.emplace_back(e.what());
    }
  }
}

// A publisher's callback that throws reaches the loop's catch-all, but the
// forwarder is whole all the same: the others who waited are answered and
// later values are decided and sent.
TEST_F(ForwarderTest, ACallbackThatThrowsStopsNothing) {
  Use(QeloConfig(kUrl, 1h));
  client.Hold();
  std::vector<int> answered;
  const auto record = [&answered](int n) {
    return [&answered, n](bool) { answered.push_back(n); };
  };
  const auto thrower = [](const char* what) {
    return [what](bool) { throw std::runtime_error(what); };
  };
  forwarder().Inform(false, thrower("first"));
  forwarder().Inform(true, thrower("second"));
  forwarder().Inform(false, record(2));
  turn();  // the first value is sent, the others wait
  ASSERT_TRUE(client.Release());
  EXPECT_EQ(turnCatching(loop), (std::vector<std::string>{"first", "second"}));
  // The newest waiting value equals the one sent: held back, and its
  // publisher answered although the ones before it threw.
  EXPECT_EQ(answered, std::vector<int>{2});
  EXPECT_EQ(forwarder().Unfinished(), 0u);

  forwarder().Inform(true, record(3));
  turn();
  ASSERT_TRUE(client.Release());
  turn();
  EXPECT_EQ(answered, (std::vector<int>{2, 3}));
  EXPECT_EQ(client.Requests().size(), 2u);
}

// A client that throws instead of taking the request: the attempt ends as
// one that got no response, logged as such, and the next value is sent.
TEST_F(ForwarderTest, AClientThatThrowsEndsTheAttempt) {
  client.ThrowOnSend(true);
  EXPECT_TRUE(inform(true));
  const std::string cause = "Put \"" + kUrl + "\": no room";
  EXPECT_TRUE(cap.Has(Level::Error, "PUT failed to IT " + kUrl + " " + cause)) << cap.Lines();
  EXPECT_TRUE(cap.Has(Level::Error, "IT send failed " + cause)) << cap.Lines();
  client.ThrowOnSend(false);
  EXPECT_TRUE(inform(false));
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
  EXPECT_EQ(
      r.body,
      R"({"VRX-Header":{"rollingStockNumber":"2401","timeOfGeneration":"2024-03-05T07:08:09.045Z"},)"
      R"("TravelInformationSwitchValues":{"switchValue":false,"timeOfMeasurement":"2024-03-05T07:08:09.045Z"}})");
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
