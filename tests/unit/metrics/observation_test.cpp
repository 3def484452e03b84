// The forwarder and the subscription keeper count where they decide: each
// PUT by its outcome with its latency, the values queued behind a send, each
// subscription attempt by its outcome.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "inform/forwarder.h"
#include "metrics/counters.h"
#include "subscriber/subscriber.h"
#include "support/log_capture.h"
#include "unit/inform/fakes.h"
#include "unit/subscriber/fakes.h"

namespace lumivane::metrics {
namespace {

using namespace std::chrono_literals;
using platform::http::Result;

std::size_t at(Subscription s) { return static_cast<std::size_t>(s); }

class ForwarderCounting : public ::testing::Test {
 protected:
  inform::Forwarder& forwarder(const std::string& url = "http://qelo.train/tis") {
    config_ = inform::testing::QeloConfig(url, 0s);
    forwarder_.emplace(inform::Forwarder::Deps{
        .config = [this] { return std::make_shared<const config::Config>(config_); },
        .client = &client_,
        .executor = loop_.get_executor(),
        .monotonic = [this] { return now_; },
        .wall = inform::testing::FixedWallTime,
        .counters = counters_.get(),
    });
    return *forwarder_;
  }
  void turn() {
    loop_.restart();
    loop_.run();
  }

  testsupport::LogCapture cap_;  // keeps the error lines out of the output
  boost::asio::io_context loop_{1};
  config::Config config_;
  inform::testing::FakeClient client_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(10)};
  std::unique_ptr<Counters> counters_ = std::make_unique<Counters>();
  std::optional<inform::Forwarder> forwarder_;
};

TEST_F(ForwarderCounting, EachPutByItsOutcome) {
  const struct {
    const char* name;
    Result answer;
    std::uint64_t Counters::Snapshot::*single;  // the counter it lands in, or null
    std::size_t statusClass;                    // with `single` null: putAnswered[statusClass]
  } cases[] = {
      {"ok", {Result::Outcome::Response, 200, ""}, nullptr, 2},
      {"server_error", {Result::Outcome::Response, 503, ""}, nullptr, 5},
      {"no_answer",
       {Result::Outcome::Transport, 0, "Put \"x\": refused"},
       &Counters::Snapshot::putTransport,
       0},
      {"bad_url",
       {Result::Outcome::BadUrl, 0, "parse \"x\": bad"},
       &Counters::Snapshot::putBadUrl,
       0},
  };
  for (const auto& c : cases) {
    counters_ = std::make_unique<Counters>();
    client_.Answer(c.answer);
    forwarder().Inform(true, [](bool) {});
    turn();
    const Counters::Snapshot s = counters_->Read();
    std::uint64_t all = s.putTransport + s.putBadUrl;
    for (auto n : s.putAnswered) all += n;
    EXPECT_EQ(all, 1u) << c.name;
    EXPECT_EQ(c.single ? s.*c.single : s.putAnswered[c.statusClass], 1u) << c.name;
    EXPECT_EQ(s.putBuckets[0], 1u) << c.name << ": an instant answer is in the lowest bucket";
  }
}

TEST_F(ForwarderCounting, BlankUrlIsNoPut) {
  forwarder("").Inform(true, [](bool) {});
  turn();
  const Counters::Snapshot s = counters_->Read();
  std::uint64_t observed = 0;
  for (auto n : s.putBuckets) observed += n;
  EXPECT_EQ(observed, 0u);
  EXPECT_EQ(s.putTransport + s.putBadUrl, 0u);
}

// The latency runs on the forwarder's own clock from the send to the answer;
// the values behind an unanswered send wait, and are gone once decided.
TEST_F(ForwarderCounting, LatencyAndValuesWaiting) {
  client_.Hold();
  auto& f = forwarder();
  f.Inform(true, [](bool) {});
  turn();
  // Both wait behind the send in flight, and go as one send of the newest.
  f.Inform(true, [](bool) {});
  f.Inform(false, [](bool) {});
  turn();
  EXPECT_EQ(counters_->Read().valuesWaiting, 2u);
  now_ += 30ms;
  ASSERT_TRUE(client_.Release());
  turn();
  EXPECT_EQ(counters_->Read().valuesWaiting, 0u);
  now_ += 700ms;
  ASSERT_TRUE(client_.Release());
  turn();
  f.Inform(true, [](bool) {});
  turn();
  ASSERT_TRUE(client_.Release());
  turn();
  const Counters::Snapshot s = counters_->Read();
  EXPECT_EQ(s.valuesWaiting, 0u);
  EXPECT_EQ(s.putAnswered[2], 3u);
  EXPECT_EQ(s.putNanos, static_cast<std::uint64_t>(std::chrono::nanoseconds(730ms).count()));
  // 0 s, 30 ms and 700 ms: the buckets up to 1 ms, up to 50 ms and up to 1 s.
  const std::size_t b1ms = 0, b50ms = 5, b1s = 9;
  ASSERT_EQ(kPutBuckets[b1ms], 0.001);
  ASSERT_EQ(kPutBuckets[b50ms], 0.05);
  ASSERT_EQ(kPutBuckets[b1s], 1.0);
  EXPECT_EQ(s.putBuckets[b1ms], 1u);
  EXPECT_EQ(s.putBuckets[b50ms], 1u);
  EXPECT_EQ(s.putBuckets[b1s], 1u);
}

TEST(KeeperCounting, EachAttemptByItsOutcome) {
  testsupport::LogCapture cap;
  const struct {
    Result answer;
    Subscription outcome;
  } cases[] = {
      {{Result::Outcome::Response, 200, ""}, Subscription::Ok},
      {{Result::Outcome::Response, 404, ""}, Subscription::Rejected},
      {{Result::Outcome::Transport, 0, "Post \"x\": refused"}, Subscription::Failed},
      {{Result::Outcome::BadUrl, 0, "parse \"x\": bad"}, Subscription::Failed},
  };
  for (const auto& c : cases) {
    Counters counters;
    subscriber::testing::FakeClient client;
    client.result = c.answer;
    config::Config cfg;
    cfg.File.MucComm.Url = "http://publisher.local:8081/subscribe";
    subscriber::Keeper keeper(subscriber::Deps{
        .config = [&cfg] { return cfg; },
        .port = [](std::string_view) { return 8080u; },
        .age = [] { return std::chrono::nanoseconds(0); },
        .resolve = {},
        .onResolved = {},
        .client = &client,
        .stopping = {},
        .counters = &counters,
    });
    keeper.Subscribe(8080);
    const Counters::Snapshot s = counters.Read();
    EXPECT_EQ(s.subscriptions[at(c.outcome)], 1u) << c.answer.status;
    EXPECT_EQ(s.subscriptions[0] + s.subscriptions[1] + s.subscriptions[2], 1u);
    EXPECT_EQ(s.lastSubscriptionOk > 0, c.outcome == Subscription::Ok) << c.answer.status;
  }
}

}  // namespace
}  // namespace lumivane::metrics
