// The process's stop: its one transition for every phase and event, the
// stop signal that is noted while it waits to be taken, and the end lines
// claimed exactly once when the drain's end and the bound race each other.
#include "app/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace lumivane::app {
namespace {

using enum StopPhase;
using enum StopEvent;

struct TransitionCase {
  const char* name;
  StopPhase from;
  StopEvent event;
  StopPhase next;
  bool writesEnd;
};

const TransitionCase kTransitions[] = {
    {"running_signalled", Running, Signalled, Begun, false},
    {"running_drain_started", Running, DrainStarted, Draining, false},
    {"running_drain_ended", Running, DrainEnded, Ended, true},
    {"running_bound_passed", Running, BoundPassed, Cut, true},

    {"begun_signalled_again", Begun, Signalled, Begun, false},
    {"begun_drain_started", Begun, DrainStarted, Draining, false},
    {"begun_drain_ended", Begun, DrainEnded, Ended, true},
    // The event loop never got to the drain within the bound.
    {"begun_bound_passed", Begun, BoundPassed, Cut, true},

    {"draining_signalled", Draining, Signalled, Draining, false},
    {"draining_drain_started_again", Draining, DrainStarted, Draining, false},
    {"draining_drain_ended_first", Draining, DrainEnded, Ended, true},
    {"draining_bound_passed_first", Draining, BoundPassed, Cut, true},

    {"ended_signalled", Ended, Signalled, Ended, false},
    {"ended_drain_started", Ended, DrainStarted, Ended, false},
    {"ended_drain_ended_again", Ended, DrainEnded, Ended, false},
    // The drain's end came first: the listener writes the end lines.
    {"ended_bound_passed", Ended, BoundPassed, Ended, false},

    {"cut_signalled", Cut, Signalled, Cut, false},
    {"cut_drain_started", Cut, DrainStarted, Cut, false},
    // The cut came first and wrote the end lines; the event loop may stop.
    {"cut_drain_ended", Cut, DrainEnded, Ended, false},
    {"cut_bound_passed_again", Cut, BoundPassed, Cut, false},
};

class StopTransitionTest : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(StopTransitionTest, NextPhaseAndWhoWritesTheEnd) {
  const TransitionCase& c = GetParam();
  const StopStep step = StopTransition(c.from, c.event);
  EXPECT_EQ(step.next, c.next);
  EXPECT_EQ(step.writesEnd, c.writesEnd);
}

INSTANTIATE_TEST_SUITE_P(Steps, StopTransitionTest, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop signal that came while start-up was busy begins the stop for
// whoever asks, and stays noted once main has taken it.
TEST(StopState, ASignalWaitingToBeTakenBeginsTheStopForGood) {
  bool waiting = false;
  StopState stop([&waiting] { return waiting; });
  EXPECT_FALSE(stop.Begun());
  waiting = true;
  EXPECT_TRUE(stop.Begun());
  waiting = false;  // main has taken it
  EXPECT_TRUE(stop.Begun());
  // Noted as Signalled: main's own word changes nothing, and the drain
  // still writes the end lines.
  EXPECT_FALSE(stop.On(Signalled));
  EXPECT_TRUE(stop.On(DrainEnded));
}

TEST(StopState, BegunOnceMainHasTakenTheSignal) {
  StopState stop([] { return false; });
  EXPECT_FALSE(stop.On(Signalled));
  EXPECT_TRUE(stop.Begun());
  EXPECT_FALSE(stop.Ended());
}

// Whether the event loop's drain or main's bound comes first, the end lines
// are claimed once, and the loop learns that the drain is over.
TEST(StopState, TheDrainsEndAndTheBoundRaceAndOneWrites) {
  for (int round = 0; round < 200; ++round) {
    StopState stop([] { return false; });
    (void)stop.On(Signalled);
    (void)stop.On(DrainStarted);
    std::atomic<bool> go{false};
    bool loopWrites = false;
    bool boundWrites = false;
    std::thread loop([&] {
      while (!go.load()) {
      }
      loopWrites = stop.On(DrainEnded);
    });
    std::thread bound([&] {
      while (!go.load()) {
      }
      boundWrites = stop.On(BoundPassed);
    });
    go = true;
    loop.join();
    bound.join();
    EXPECT_NE(loopWrites, boundWrites) << "round " << round;
    EXPECT_TRUE(stop.Ended()) << "round " << round;
  }
}

}  // namespace
}  // namespace lumivane::app
