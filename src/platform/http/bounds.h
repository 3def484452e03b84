// Module-internal: the time bounds of the requests in flight. A request has
// its own bound, which spans the whole exchange with its redirects, and
// while it connects, tunnels or shakes hands, that step's as well. All the
// requests of a client share one timer, armed for the earliest of their
// bounds: a request costs no timer of its own, and a step that ends in time
// costs no re-arming, since the timer forgets the step's bound when it next
// expires. On the client's strand.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "platform/asio/deadline.h"

namespace lumivane::platform::http {

class BoundSet;

// One request's two bounds. It joins its set with the first of them and
// leaves it when the request ends.
class Bounds {
 public:
  using Clock = platform::asio::Deadline::Clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  explicit Bounds(std::shared_ptr<BoundSet> set) : set_(std::move(set)) {}
  ~Bounds() { End(); }
  Bounds(const Bounds&) = delete;
  Bounds& operator=(const Bounds&) = delete;

  // What runs when a bound has passed: it must keep the request alive while
  // it ends it.
  void OnPassed(std::function<void()> passed) { passed_ = std::move(passed); }
  // The request's own bound, from now.
  void ArmRequest(std::chrono::nanoseconds bound);
  // The current step's bound, from now, in place of the previous step's.
  void ArmStep(std::chrono::nanoseconds bound);
  // The step ended in time.
  void StepDone() { stepDue_ = kNever; }
  // The request has ended.
  void End();

  Clock::time_point Due() const { return std::min(requestDue_, stepDue_); }
  // Once a bound has passed: true when it was the step's, of StepBound().
  bool StepPassed() const { return stepDue_ <= requestDue_; }
  std::chrono::nanoseconds StepBound() const { return stepBound_; }

 private:
  friend class BoundSet;

  std::shared_ptr<BoundSet> set_;
  std::function<void()> passed_;
  std::optional<std::list<Bounds*>::iterator> place_;  // in the set, from the first bound on
  Clock::time_point requestDue_ = kNever;
  Clock::time_point stepDue_ = kNever;
  std::chrono::nanoseconds stepBound_{0};
};

// The bounds of one client's requests, and their timer.
class BoundSet : public std::enable_shared_from_this<BoundSet> {
 public:
  explicit BoundSet(const boost::asio::any_io_executor& strand) : timer_(strand) {}

 private:
  friend class Bounds;
  using Clock = Bounds::Clock;

  void watch(Bounds& b);
  void leave(Bounds& b);
  // The timer expires no later than `due`.
  void armFor(Clock::time_point due);
  // Tells the requests whose bound has passed, then waits for the next.
  void sweep();

  platform::asio::Deadline timer_;
  std::list<Bounds*> members_;
};

}  // namespace lumivane::platform::http
