// A deadline of a connection: one timer that runs a function when it
// expires, unless it was re-armed or cancelled first. Internal to the
// listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

namespace lumivane::listener::detail {

// `expired` must keep the deadline's owner alive: the timer's wait holds it.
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

}  // namespace lumivane::listener::detail
