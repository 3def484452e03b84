// A deadline on an executor: one timer that runs a function when it expires,
// unless it was re-armed or cancelled first. The listener's connections and
// the HTTP client's requests and pooled connections keep their bounds with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

namespace lumivane::platform::asio {

// `expired` must keep the deadline's owner alive: the timer's wait holds it.
// Arm and cancel on the executor the deadline was made with.
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  void arm(std::chrono::nanoseconds after, std::function<void()> expired);
  void cancel();

 private:
  boost::asio::steady_timer timer_;
  // A wait that completes after a re-arm or cancel sees a newer generation.
  unsigned generation_ = 0;
};

}  // namespace lumivane::platform::asio
