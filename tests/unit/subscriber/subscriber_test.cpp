// The subscription keeper against a fake client and a fake clock: the
// request it sends, what it logs for each outcome, and when the watchdog
// subscribes again.

#include "subscriber/subscriber.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "support/log_capture.h"
#include "unit/subscriber/fakes.h"

namespace lumivane::subscriber {
namespace {

using logging::Level;
using namespace std::chrono_literals;
using testing::FakeClient;
using testing::FakeWaiter;
using Outcome = platform::http::Result::Outcome;

const Clock::time_point kStart{1000h};  // the ticker's start in every test
constexpr auto kPeriod = std::chrono::nanoseconds(60s);
const std::string kUrl = "http://publisher.local:8000/subscribe";

// --- The message on the wire ---

struct EncodeCase {
  const char* name;
  SubscribeMessage message;
  std::string wire;
};

const EncodeCase kEncodeCases[] = {
    {"plain", {"10.1.2.3", 8080}, R"({"address":"10.1.2.3","port":8080})"},
    {"empty_host_still_present", {"", 8080}, R"({"address":"","port":8080})"},
    {"port_zero", {"host", 0}, R"({"address":"host","port":0})"},
    {"largest_port", {"h", 4294967295u}, R"({"address":"h","port":4294967295})"},
    {"escaped_host", {"a<b\"c", 1}, R"({"address":"a\u003cb\"c","port":1})"},
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, Bytes) { EXPECT_EQ(Encode(GetParam().message), GetParam().wire); }

INSTANTIATE_TEST_SUITE_P(Messages, EncodeTest, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The keeper with fake peers ---

class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest() {
    cfg.File.MucComm.Host = "publisher.local";
    cfg.File.MucComm.Url = kUrl;
    cfg.File.Return.Host = "10.1.2.3";
    cfg.File.Return.Port = "8080";
    cfg.File.Return.Timeout = kPeriod;
  }

  Deps deps() {
    return Deps{
        [this] { return cfg; },
        [](std::string_view port) { return config::GetPort(port); },
        [this] { return age ? age() : waiter.now - lastMessage; },
        [this](const std::string& host, std::chrono::nanoseconds bound,
               std::function<void(std::vector<std::string>)> done) {
          events.push_back("resolve " + host);
          lookupBounds.push_back(bound);
          if (answerLater) {
            later = std::move(done);
          } else {
            done(resolved);
          }
        },
        [this](std::vector<std::string> addresses) {
          std::string e = "announce";
          for (const auto& a : addresses) e += " " + a;
          events.push_back(e);
        },
        &client,
        [this] { return stopping(); },
    };
  }

  // The stop as the keeper asks it: begun from `stopAt` on, and noted for
  // good once it has been asked while a stop signal waits.
  bool stopping() {
    if (signalWaiting) signalNoted = true;
    return signalNoted || (stopAt && waiter.now >= *stopAt);
  }

  // The request times, as offsets from the ticker's start.
  std::vector<std::chrono::nanoseconds> requestTimes() const { return times; }

  void recordTimes() {
    client.during = [this] { times.push_back(waiter.now - kStart); };
  }

  int linesWith(Level level, const std::string& message) const {
    int n = 0;
    for (const auto& e : cap.Entries()) n += e.level == level && e.message == message;
    return n;
  }

  testsupport::LogCapture cap;
  config::Config cfg;
  FakeClient client;
  FakeWaiter waiter{kStart};
  // The process started just before the ticker; no message yet.
  Clock::time_point lastMessage = kStart - 1ms;
  std::function<std::chrono::nanoseconds()> age;  // overrides lastMessage when set
  std::vector<std::string> resolved;
  std::vector<std::chrono::nanoseconds> lookupBounds;
  bool answerLater = false;  // the lookup's answer waits in `later`
  std::function<void(std::vector<std::string>)> later;
  std::vector<std::string> events;
  std::vector<std::chrono::nanoseconds> times;
  std::optional<Clock::time_point> stopAt;  // when the stop begins, if it does
  bool signalWaiting = false;               // a stop signal waits to be taken
  bool signalNoted = false;
  Keeper keeper{deps()};
};

TEST_F(KeeperTest, SubscribeSendsTheReturnAddressToThePublisher) {
  keeper.Subscribe(8080);
  const auto requests = client.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, kUrl);
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_EQ(requests[0].body, R"({"address":"10.1.2.3","port":8080})");
  EXPECT_EQ(cap.Entries().front().level, Level::Info);
  EXPECT_EQ(cap.Messages().front(), "Subscribing to muc_communicator");
}

struct BoundCase {
  const char* name;
  std::chrono::nanoseconds configured;
  std::chrono::nanoseconds bound;
};

class RequestBoundTest : public KeeperTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(RequestBoundTest, RequestIsBounded) {
  cfg.File.MucComm.Timeout = GetParam().configured;
  keeper.Subscribe(1);
  ASSERT_EQ(client.Requests().size(), 1u);
  EXPECT_EQ(client.Requests()[0].timeout, GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, RequestBoundTest,
                         ::testing::Values(BoundCase{"unset", 0s, 10s},
                                           BoundCase{"configured", 3s, 3s},
                                           BoundCase{"negative", -1s, 10s}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutcomeCase {
  const char* name;
  platform::http::Result result;
  std::vector<std::string> errors;  // error lines after "Subscribing to muc_communicator"
};

const OutcomeCase kOutcomeCases[] = {
    {"status_200", {Outcome::Response, 200, ""}, {}},
    {"status_201", {Outcome::Response, 201, ""}, {"Subscribe error returned 201"}},
    {"status_204", {Outcome::Response, 204, ""}, {"Subscribe error returned 204"}},
    {"status_500", {Outcome::Response, 500, ""}, {"Subscribe error returned 500"}},
    {"unreachable",
     {Outcome::Transport, 0, "Post \"" + kUrl + "\": connection refused"},
     {"Subscribe error Post \"" + kUrl + "\": connection refused"}},
    {"bad_url",
     {Outcome::BadUrl, 0, "parse \"ht tp://x\": invalid URL"},
     {"Subscribe error parse \"ht tp://x\": invalid URL"}},
};

class SubscribeOutcomeTest : public KeeperTest,
                             public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SubscribeOutcomeTest, LogsTheOutcome) {
  client.result = GetParam().result;
  keeper.Subscribe(8080);
  std::vector<std::string> expected{"Subscribing to muc_communicator"};
  expected.insert(expected.end(), GetParam().errors.begin(), GetParam().errors.end());
  EXPECT_EQ(cap.Messages(), expected);
  for (const auto& error : GetParam().errors) EXPECT_TRUE(cap.Has(Level::Error, error));
  EXPECT_EQ(client.Count(), 1) << "an attempt is never retried on the spot";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SubscribeOutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeeperTest, PublisherAddressesAnnouncedBeforeTheRequest) {
  resolved = {"192.0.2.7", "2001:db8::7"};
  client.during = [this] { events.push_back("request"); };
  keeper.Subscribe(8080);
  EXPECT_EQ(events, (std::vector<std::string>{"resolve publisher.local",
                                              "announce 192.0.2.7 2001:db8::7", "request"}));
}

TEST_F(KeeperTest, UnresolvedPublisherAnnouncesNothingButStillTries) {
  client.during = [this] { events.push_back("request"); };
  keeper.Subscribe(8080);
  EXPECT_EQ(events, (std::vector<std::string>{"resolve publisher.local", "request"}));
}

// The lookup for the listener is bounded like the request it comes with.
TEST_F(KeeperTest, ThePublishersLookupHasTheRequestsBound) {
  keeper.Subscribe(8080);
  cfg.File.MucComm.Timeout = 2s;
  keeper.Subscribe(8080);
  EXPECT_EQ(lookupBounds, (std::vector<std::chrono::nanoseconds>{10s, 2s}));
}

// Start-up only starts the lookup: neither the listener nor READY=1 waits
// for a name. The addresses are announced whenever they come.
// A lookup whose answer does not come within its bound (an event loop held
// up) holds the attempt no longer than that bound and a margin; the answer
// still reaches the listener when it comes.
TEST_F(KeeperTest, ALookupWithoutAnswerDoesNotHoldTheAttempt) {
  cfg.File.MucComm.Timeout = 1ms;
  answerLater = true;
  client.during = [this] { events.push_back("request"); };
  keeper.Subscribe(8080);
  EXPECT_EQ(events, (std::vector<std::string>{"resolve publisher.local", "request"}));
  ASSERT_TRUE(later);
  later({"192.0.2.7"});
  EXPECT_EQ(events.back(), "announce 192.0.2.7");
}

// However long the bound, the wait for the lookup's answer has a deadline
// that the clock can hold.
TEST_F(KeeperTest, ALookupBoundOfCenturiesStillWaitsForItsAnswer) {
  cfg.File.MucComm.Timeout = std::chrono::nanoseconds::max();
  resolved = {"192.0.2.7"};
  client.during = [this] { events.push_back("request"); };
  keeper.Subscribe(8080);
  EXPECT_EQ(events,
            (std::vector<std::string>{"resolve publisher.local", "announce 192.0.2.7", "request"}));
}

TEST_F(KeeperTest, AnnouncePublisherDoesNotWaitForTheName) {
  answerLater = true;
  keeper.AnnouncePublisher();
  EXPECT_EQ(events, (std::vector<std::string>{"resolve publisher.local"}));
  ASSERT_TRUE(later);
  later({"192.0.2.7"});
  EXPECT_EQ(events, (std::vector<std::string>{"resolve publisher.local", "announce 192.0.2.7"}));
}

// The address sent is an address, not a URL's authority: brackets around
// an IPv6 literal go, and none are added.
TEST_F(KeeperTest, TheReturnAddressGoesWithoutBrackets) {
  const std::pair<std::string, std::string> cases[] = {
      {"[2001:db8::5]", "2001:db8::5"},
      {"::1", "::1"},
      {"return.local", "return.local"},
  };
  for (const auto& [host, sent] : cases) {
    cfg.File.Return.Host = host;
    keeper.Subscribe(8080);
    EXPECT_EQ(client.Requests().back().body, "{\"address\":\"" + sent + "\",\"port\":8080}")
        << host;
  }
}

// Before the listener opens, start-up lets the listener learn the publisher
// without subscribing yet.
TEST_F(KeeperTest, AnnouncePublisherResolvesWithoutSubscribing) {
  keeper.AnnouncePublisher();
  EXPECT_EQ(events, (std::vector<std::string>{"resolve publisher.local"}));
  resolved = {"192.0.2.7"};
  keeper.AnnouncePublisher();
  EXPECT_EQ(events, (std::vector<std::string>{"resolve publisher.local", "resolve publisher.local",
                                              "announce 192.0.2.7"}));
  EXPECT_EQ(client.Count(), 0);
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{});
}

// --- The check at a tick ---

struct CheckCase {
  const char* name;
  std::chrono::nanoseconds timeout;  // the return entry's, as configured
  std::chrono::nanoseconds age;
  std::string line;  // empty: fresh, no attempt
};

const CheckCase kCheckCases[] = {
    {"younger_than_timeout", 60s, 30s, ""},
    {"equal_to_timeout_is_fresh", 60s, 60s, ""},
    {"one_nanosecond_older", 60s, 60s + 1ns, "No data received on listener on 60 seconds"},
    {"whole_seconds_only", 60s, 125900ms, "No data received on listener on 125 seconds"},
    {"zero_timeout_means_60s_fresh", 0s, 60s, ""},
    {"zero_timeout_means_60s_silent", 0s, 61s, "No data received on listener on 61 seconds"},
    {"negative_timeout_means_60s", -5s, 61s, "No data received on listener on 61 seconds"},
    {"short_timeout_fresh", 5s, 5s, ""},
    {"short_timeout_silent", 5s, 6s, "No data received on listener on 6 seconds"},
};

class CheckTest : public KeeperTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTest, SubscribesOnlyAfterSilence) {
  const CheckCase& c = GetParam();
  cfg.File.Return.Timeout = c.timeout;
  age = [&] { return c.age; };
  keeper.Check();
  if (c.line.empty()) {
    EXPECT_EQ(client.Count(), 0);
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{c.line, "Subscribing to muc_communicator"}));
  EXPECT_TRUE(cap.Has(Level::Error, c.line));
  ASSERT_EQ(client.Count(), 1);
  EXPECT_EQ(client.Requests()[0].body, R"({"address":"10.1.2.3","port":8080})");
}

INSTANTIATE_TEST_SUITE_P(Ages, CheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeeperTest, ReturnPortThatIsNoNumberAnnouncesPortZero) {
  cfg.File.Return.Port = "abc";
  Watchdog watchdog = keeper.Start(waiter);
  watchdog.Step();  // silent since start: the first tick subscribes again
  const auto requests = client.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.body, R"({"address":"10.1.2.3","port":0})");
  }
  EXPECT_EQ(linesWith(Level::Error, "Illegal Return port abc"), 2) << cap.Lines();
}

// --- The watchdog on the fake clock ---

struct SilenceCase {
  const char* name;
  std::chrono::nanoseconds timeout;      // as configured
  std::chrono::nanoseconds lastMessage;  // after the ticker's start
  std::chrono::nanoseconds noticed;      // when the second attempt goes out
  std::string line;
};

const SilenceCase kSilenceCases[] = {
    {"never_sent", 60s, -1ms, 60s, "No data received on listener on 60 seconds"},
    {"sent_10s_in", 60s, 10s, 120s, "No data received on listener on 110 seconds"},
    {"sent_59s_in", 60s, 59s, 120s, "No data received on listener on 61 seconds"},
    {"sent_on_a_tick", 60s, 60s, 180s, "No data received on listener on 120 seconds"},
    {"default_period", 0s, -1ms, 60s, "No data received on listener on 60 seconds"},
    {"short_period", 2s, 3s, 6s, "No data received on listener on 3 seconds"},
};

class SilenceTest : public KeeperTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, NoticedBetweenOneAndTwoPeriods) {
  const SilenceCase& c = GetParam();
  cfg.File.Return.Timeout = c.timeout;
  lastMessage = kStart + c.lastMessage;
  recordTimes();
  Watchdog watchdog = keeper.Start(waiter);
  for (int i = 0; i < 10 && client.Count() < 2; ++i) watchdog.Step();
  ASSERT_EQ(requestTimes().size(), 2u);
  EXPECT_EQ(requestTimes()[0], 0s) << "the first attempt is made at start";
  EXPECT_EQ(requestTimes()[1], c.noticed);
  const auto period = WatchPeriod(cfg);
  EXPECT_GT(c.noticed - c.lastMessage, period);
  EXPECT_LE(c.noticed - c.lastMessage, 2 * period);
  EXPECT_TRUE(cap.Has(Level::Error, c.line));
}

INSTANTIATE_TEST_SUITE_P(Publishers, SilenceTest, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SteadyCase {
  const char* name;
  std::chrono::nanoseconds interval;  // between messages, from process start
  bool resubscribed;
};

class SteadyPublisherTest : public KeeperTest, public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(SteadyPublisherTest, NeverSubscribedAgainWhileMessagesKeepComing) {
  const auto interval = GetParam().interval;
  const Clock::time_point processStart = kStart - 1ms;
  age = [this, interval, processStart] { return (waiter.now - processStart) % interval; };
  Watchdog watchdog = keeper.Start(waiter);
  for (int i = 0; i < 200; ++i) watchdog.Step();
  EXPECT_EQ(client.Count() > 1, GetParam().resubscribed);
}

INSTANTIATE_TEST_SUITE_P(Intervals, SteadyPublisherTest,
                         ::testing::Values(SteadyCase{"every_second", 1s, false},
                                           SteadyCase{"every_45s", 45s, false},
                                           SteadyCase{"every_timeout", 60s, false},
                                           SteadyCase{"a_little_slower", 61s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeeperTest, UnreachablePublisherIsTriedAtEveryTick) {
  const std::string cause = "Post \"" + kUrl + "\": dial tcp: connection refused";
  client.result = {Outcome::Transport, 0, cause};
  recordTimes();
  Watchdog watchdog = keeper.Start(waiter);
  // Start-up goes on after one failed attempt.
  EXPECT_EQ(client.Count(), 1);
  EXPECT_EQ(linesWith(Level::Error, "Subscribe error " + cause), 1) << cap.Lines();
  for (int i = 0; i < 3; ++i) watchdog.Step();
  EXPECT_EQ(requestTimes(), (std::vector<std::chrono::nanoseconds>{0s, 60s, 120s, 180s}));
  EXPECT_EQ(linesWith(Level::Error, "Subscribe error " + cause), 4) << cap.Lines();
  EXPECT_EQ(linesWith(Level::Info, "Subscribing to muc_communicator"), 4) << cap.Lines();
}

struct SlowStartCase {
  const char* name;
  std::chrono::nanoseconds firstAttempt;  // how long the first attempt takes
  std::vector<std::chrono::nanoseconds> ticks;
};

class SlowStartTest : public KeeperTest, public ::testing::WithParamInterface<SlowStartCase> {};

TEST_P(SlowStartTest, TicksCountFromBeforeTheFirstAttempt) {
  age = [] { return std::chrono::nanoseconds(0); };  // always fresh: ticks only
  bool first = true;
  client.during = [&] {
    if (first) waiter.now += GetParam().firstAttempt;
    first = false;
  };
  Watchdog watchdog = keeper.Start(waiter);
  std::vector<std::chrono::nanoseconds> ticks;
  for (std::size_t i = 0; i < GetParam().ticks.size(); ++i) {
    watchdog.Step();
    ticks.push_back(waiter.now - kStart);
  }
  EXPECT_EQ(ticks, GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, SlowStartTest,
    ::testing::Values(SlowStartCase{"quick", 1s, {60s, 120s, 180s}},
                      SlowStartCase{"past_one_tick", 90s, {90s, 120s, 180s}},
                      SlowStartCase{"past_two_ticks_one_waits", 150s, {150s, 180s, 240s}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeeperTest, NoCheckOnceTheStopHasBegun) {
  stopAt = kStart + 30s;
  Watchdog watchdog = keeper.Start(waiter);
  for (int i = 0; i < 100; ++i) watchdog.Step();
  EXPECT_EQ(waiter.now, kStart + 6000s) << "the ticks go on";
  // The publisher was silent all along, yet nothing after the first attempt.
  EXPECT_EQ(client.Count(), 1);
  EXPECT_EQ(cap.Lines().find("No data received"), std::string::npos) << cap.Lines();
}

TEST_F(KeeperTest, StopAfterSomeTicks) {
  stopAt = kStart + 150s;
  Watchdog watchdog = keeper.Start(waiter);
  watchdog.Step();  // 60 s
  watchdog.Step();  // 120 s
  EXPECT_EQ(client.Count(), 3);
  watchdog.Step();  // 180 s: the stop began at 150 s
  watchdog.Step();
  EXPECT_EQ(client.Count(), 3);
}

// A stop that begins while the first attempt hangs, past two ticks of a
// silent publisher: whether the stop signal still waits when the watchdog
// looks, was taken by start-up meanwhile (noted when the first attempt
// ended), or the stop has begun by then, the watchdog neither reports the
// silence nor subscribes again.
struct StopDuringFirstCase {
  const char* name;
  bool signalWaitingAfter;                         // once the first attempt has ended
  std::optional<std::chrono::nanoseconds> stopAt;  // when the stop begins, if it does
};

class StopDuringFirstAttempt : public KeeperTest,
                               public ::testing::WithParamInterface<StopDuringFirstCase> {};

TEST_P(StopDuringFirstAttempt, NoSilenceReportedNoSecondAttempt) {
  const StopDuringFirstCase& c = GetParam();
  if (c.stopAt) stopAt = kStart + *c.stopAt;
  client.during = [&] {
    waiter.now += 150s;
    signalWaiting = !c.stopAt;
  };
  Watchdog watchdog = keeper.Start(waiter);
  signalWaiting = c.signalWaitingAfter;
  watchdog.Step();
  watchdog.Step();
  EXPECT_EQ(client.Count(), 1);
  EXPECT_EQ(cap.Lines().find("No data received"), std::string::npos) << cap.Lines();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopDuringFirstAttempt,
    ::testing::Values(StopDuringFirstCase{"signal_still_waiting", true, std::nullopt},
                      StopDuringFirstCase{"signal_taken_before_the_watchdog_looks", false,
                                          std::nullopt},
                      StopDuringFirstCase{"stop_begun", false, 100s}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The ticker ---

TEST(TickerTest, OneTickWaitsLaterOnesAreDropped) {
  const Clock::time_point t0{5h};
  Ticker ticker(t0, 60s);
  struct Step {
    std::chrono::nanoseconds at;
    bool tick;
    std::chrono::nanoseconds nextDue;  // after this step
  };
  const Step steps[] = {
      {0s, false, 60s},    {59s, false, 60s},    {60s, true, 120s},   {60s, false, 120s},
      {119s, false, 120s}, {250s, true, 300s},   {250s, false, 300s}, {299s, false, 300s},
      {300s, true, 360s},  {1000s, true, 1020s},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(ticker.Take(t0 + s.at), s.tick);
    EXPECT_EQ(ticker.NextDue(), t0 + s.nextDue);
  }
}

TEST(TickerTest, PeriodOfCenturiesDoesNotOverflow) {
  const Clock::time_point t0{5h};
  Ticker ticker(t0, std::chrono::nanoseconds::max());
  EXPECT_EQ(ticker.NextDue(), Clock::time_point::max());
  EXPECT_FALSE(ticker.Take(t0 + 1000h));
}

}  // namespace
}  // namespace lumivane::subscriber
