/*
 * Keeps the stop's phase in one atomic value, moved by a transition function that touches no
 * state. On installs each step by compare-and-swap, so threads that bring events at once are put
 * in order. Begun goes through On too when it finds a signal pending.
 */
#include "app/stop.h"

#include <signal.h>

#include <utility>

namespace lumivane::app {

StopStep StopTransition(StopPhase from, StopEvent event) {
  const bool over = from == StopPhase::Ended || from == StopPhase::Cut;
  switch (event) {
    case StopEvent::Signalled:
      return {from == StopPhase::Running ? StopPhase::Begun : from, false};
    case StopEvent::DrainStarted:
      return {from == StopPhase::Running || from == StopPhase::Begun ? StopPhase::Draining : from,
              false};
    case StopEvent::DrainEnded:
      return {StopPhase::Ended, !over};
    case StopEvent::BoundPassed:
      return {over ? from : StopPhase::Cut, !over};
  }
  return {from, false};
}

bool StopSignalWaiting() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

StopState::StopState(std::function<bool()> signalWaiting)
    : signalWaiting_(std::move(signalWaiting)) {}

bool StopState::On(StopEvent event) {
  StopPhase from = phase_.load();
  StopStep step = StopTransition(from, event);
  // Another thread may have moved the phase meanwhile: the step is taken
  // again from the phase it found.
  while (!phase_.compare_exchange_weak(from, step.next)) step = StopTransition(from, event);
  // The result belongs to the exchange that succeeded: if BoundPassed read Draining but DrainEnded
  // got in first, the retry starts from Ended and returns false.
  return step.writesEnd;
}

bool StopState::Begun() {
  if (phase_.load() != StopPhase::Running) return true;
  // With an empty signalWaiting_ the phase alone decides.
  if (!signalWaiting_ || !signalWaiting_()) return false;
  (void)On(StopEvent::Signalled);
  return true;
}

}  // namespace lumivane::app
