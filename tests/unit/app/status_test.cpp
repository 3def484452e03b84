// The service manager's status line: what it says about the road, and that
// it goes out only when it changed.
#include "app/status.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "metrics/counters.h"

namespace lumivane::app {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// 2026-12-17T16:03:05Z
const Wall::time_point kNoon = Wall::time_point(std::chrono::seconds(1797523385));

// Counters on clocks the test moves.
struct Road {
  // The two clocks move separately: the age of the last status message follows `now`, while the
  // time printed for a PUT follows `wall`. A case that wants both to advance has to move both.
  Steady::time_point now = Steady::time_point(100h);
  Wall::time_point wall = kNoon;
  // The lambdas read the clocks through `this` at each call, so a Road has to stay where it was
  // built; a copy's counters would go on reading the first one's clocks.
  metrics::Counters counters{metrics::Counters::Clocks{
      .wall = [this] { return wall; },
      .monotonic = [this] { return now; },
  }};
};

TEST(StartStatus, NamesBothEnds) {
  EXPECT_EQ(StartStatus("127.0.0.1", "8080", "muc.local", "9000"),
            "serving on 127.0.0.1:8080, subscribed to muc.local:9000");
}

TEST(RoadStatus, SaysWhatHappenedLast) {
  struct Case {
    const char* name;
    std::function<void(Road&)> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing yet", [](Road&) {}, ""},
      {"a message, no PUT",
       [](Road& r) {
         r.counters.NoteStatusMessage();
         // Ages are cut to whole seconds: 3500 ms reads as 3s, not 4s.
         r.now += 3500ms;
       },
       "last status message 3s ago, no PUT yet"},
      {"an answered PUT",
       [](Road& r) {
         r.counters.NoteStatusMessage();
         r.counters.CountPutAnswered(200);
       },
       "last status message 0s ago, last PUT: 200 at 2026-12-17T16:03:05Z"},
      {"a failed PUT gives its cause",
       [](Road& r) {
         r.counters.NoteStatusMessage();
         r.counters.CountPutAnswered(200);
         // Both clocks move between the message and the failure, so the line shows an age of 61s
         // and a failure time of 16:03:05 + 61 s = 16:04:06.
         r.wall += 61s;
         r.now += 61s;
         r.counters.CountPutTransportFailure("Put \"http://it/\": connection refused");
       },
       "last status message 61s ago, last PUT failed at 2026-12-17T16:04:06Z: "
       "Put \"http://it/\": connection refused"},
      {"an answer after a failure replaces it",
       [](Road& r) {
         r.counters.NoteStatusMessage();
         // The order matters: the failure is counted first, so the later answer takes its place. A
         // 503 counts as an answer like a 200, with no cause text.
         r.counters.CountPutBadUrl("parse \"::\": missing protocol scheme");
         r.counters.CountPutAnswered(503);
       },
       "last status message 0s ago, last PUT: 503 at 2026-12-17T16:03:05Z"},
      {"a cause keeps to one line",
       [](Road& r) {
         r.counters.NoteStatusMessage();
         // Each line-break character turns into one space, so the "\r\n" leaves two. A raw newline
         // would end the STATUS value, since a notification holds one assignment per line.
         r.counters.CountPutTransportFailure("first\nsecond\r\nthird");
       },
       "last status message 0s ago, last PUT failed at 2026-12-17T16:03:05Z: "
       "first second  third"},
  };
  for (const auto& c : cases) {
    // A new Road for each case, so no count or clock step carries over to the next.
    Road road;
    c.steps(road);
    EXPECT_EQ(RoadStatus(road.counters, road.now), c.want) << c.name;
  }
}

// A reporter whose notices land in `sent`; `fail` makes the next send fail.
struct Reporting : Road {
  std::vector<std::string> sent;
  bool fail = false;
  StatusReporter reporter{StatusReporter::Deps{
      .send = [this](std::string_view state) -> std::string {
        // A non-empty return is the failure text, and a failed send leaves nothing in `sent`.
        if (fail) return "notify socket: Resource temporarily unavailable";
        sent.emplace_back(state);
        return {};
      },
      .counters = &counters,
      .monotonic = [this] { return now; },
  }};
};

TEST(StatusReporter, SendsTheStartLineThenOnlyWhatChanged) {
  boost::asio::io_context loop;
  Reporting r;
  // The loop is never run, so no timer on it can fire: what lands in `sent` comes from Start
  // itself or from a Tick called by hand.
  r.reporter.Start(loop.get_executor(), "serving on :8080, subscribed to muc:9000");
  ASSERT_EQ(r.sent, std::vector<std::string>{"STATUS=serving on :8080, subscribed to muc:9000"});

  // Nothing to say yet: the start line stays.
  r.reporter.Tick();
  EXPECT_EQ(r.sent.size(), 1u);

  r.counters.NoteStatusMessage();
  r.counters.CountPutAnswered(200);
  r.reporter.Tick();
  r.now += 400ms;  // the same second: the same line, not sent again
  r.reporter.Tick();
  // 400 ms + 600 ms make one full second, so the age goes from 0s to 1s and the line is new. The
  // PUT's time stays, as `wall` does not move.
  r.now += 600ms;
  r.reporter.Tick();
  EXPECT_EQ(r.sent, (std::vector<std::string>{
                        "STATUS=serving on :8080, subscribed to muc:9000",
                        "STATUS=last status message 0s ago, last PUT: 200 at 2026-12-17T16:03:05Z",
                        "STATUS=last status message 1s ago, last PUT: 200 at 2026-12-17T16:03:05Z",
                    }));
  r.reporter.Stop();
}

TEST(StatusReporter, ALineThatCouldNotBeSentIsSentAtTheNextLook) {
  Reporting r;
  r.counters.NoteStatusMessage();
  r.fail = true;
  r.reporter.Tick();
  EXPECT_TRUE(r.sent.empty());
  r.fail = false;
  // Neither clock nor counters changed since the failed send, so this line equals the refused one.
  // It goes out only because a failed send is not remembered as sent.
  r.reporter.Tick();
  EXPECT_EQ(r.sent, std::vector<std::string>{"STATUS=last status message 0s ago, no PUT yet"});
}

}  // namespace
}  // namespace lumivane::app
