// The process's stop, in one place. It begins when a stop signal comes,
// drains on the event loop (the listener stops accepting and answers what is
// in progress), and ends when that drain has run its course; its bound may
// cut it first. Whoever must know asks it: the subscription keeper and its
// watchdog whether it has begun, the event loop's thread whether the drain is
// over, and the listener and start-up which of them writes the lines that end
// the stop's log, so that those appear once, from whoever comes first.
#pragma once

#include <atomic>
#include <functional>

namespace lumivane::app {

enum class StopPhase {
  Running,   // no stop yet
  Begun,     // a stop signal came
  Draining,  // the listener's graceful stop runs on the event loop
  Ended,     // the drain has run its course
  Cut,       // the bound passed before the drain had ended
};

enum class StopEvent {
  Signalled,     // a stop signal came: taken by main, or seen waiting to be taken
  DrainStarted,  // the event loop has begun the drain
  DrainEnded,    // the drain has run its course, on the event loop
  BoundPassed,   // the stop's bound passed while main waited for the drain
};

struct StopStep {
  StopPhase next;
  // For DrainEnded and BoundPassed: whether the one who brings the event
  // writes the stop's end lines. Of the two, the first to come does, and
  // the other never.
  bool writesEnd;
};

// The stop's one transition. Phases only move forward; a drain that ends
// after a cut moves the stop to Ended, since the event loop may then stop.
StopStep StopTransition(StopPhase from, StopEvent event);

// Whether SIGINT or SIGTERM waits to be taken: the stop signals are blocked
// in every thread and taken by the main thread alone, which may still be busy
// with start-up when one comes.
bool StopSignalWaiting();

// The stop's phase, shared by the main thread, the event loop and the
// watchdog's thread.
class StopState {
 public:
  // `signalWaiting` says whether a stop signal waits to be taken (tests give
  // their own).
  explicit StopState(std::function<bool()> signalWaiting = StopSignalWaiting);
  StopState(const StopState&) = delete;
  StopState& operator=(const StopState&) = delete;

  // Applies `event`; returns the step's writesEnd. From any thread.
  bool On(StopEvent event);

  // Whether the stop has begun, also by a stop signal that still waits to be
  // taken, which this notes (Signalled): once true, it stays true. From any
  // thread.
  bool Begun();

  // The drain is over: the event loop has nothing more to do for the stop.
  bool Ended() const { return phase_.load() == StopPhase::Ended; }

 private:
  const std::function<bool()> signalWaiting_;
  std::atomic<StopPhase> phase_{StopPhase::Running};
};

}  // namespace lumivane::app
