// A deadline on an executor: runs a function when it expires, unless it was
// re-armed or cancelled first. The listener's connections, the HTTP client's
// requests and its pooled connections keep their bounds with it.
//
// Bounds are re-armed far more often than they expire (every request moves
// a connection's), so arming only records the new expiry time: one long-lived
// timer wait stays pending, and when it completes early it waits again for
// whatever expiry is recorded then. The timer is reset only when a bound is
// brought forward past the pending wait; cancelling never touches it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace lumivane::platform::asio {

// `expired` must keep the deadline's owner alive: the pending wait holds it
// while the deadline is armed. Cancelling lets go of it at once, although
// the wait itself stays pending. Arm and cancel on the executor the deadline
// was made with.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& ex);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(std::chrono::nanoseconds after, std::function<void()> expired);
  // As Arm, at a given time.
  void ArmAt(Clock::time_point due, std::function<void()> expired);
  void Cancel();
  bool Armed() const { return state_->armed; }
  Clock::time_point Due() const { return state_->due; }

 private:
  // The function to run; held by the pending wait only, so that an owner
  // whose deadline is cancelled, or whose loop is torn down, is let go.
  struct Expiry {
    std::function<void()> fn;
  };
  // Shared with the pending wait, which may outlive the owner.
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    Clock::time_point due{};
    bool armed = false;
    bool waiting = false;
    Clock::time_point waitingUntil{};
    unsigned generation = 0;  // of the pending wait; a superseded one sees a newer one
    std::weak_ptr<Expiry> expiry;
  };

  static void wait(const std::shared_ptr<State>& s, std::shared_ptr<Expiry> expiry);

  std::shared_ptr<State> state_;
};

}  // namespace lumivane::platform::asio
