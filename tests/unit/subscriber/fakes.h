// Fake peers of the subscription keeper: a client that records requests and
// answers as told, and a waiter on a fake clock whose waits return at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "subscriber/subscriber.h"

namespace lumivane::subscriber::testing {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::Result;

class FakeClient : public platform::http::Client {
 public:
  void Send(Request request, platform::http::Handler done) override { done(Do(request)); }
  Result Do(const Request& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    ++count_;
    if (during) during();
    return result;
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Count() const { return count_.load(); }

  Result result{Result::Outcome::Response, 200, ""};
  std::function<void()> during;  // runs inside Do, e.g. to let time pass

 private:
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::atomic<int> count_{0};
};

// Waiting moves the fake clock straight to the deadline, unless a stop
// request is scheduled before it.
class FakeWaiter : public Waiter {
 public:
  explicit FakeWaiter(Clock::time_point start) : now(start) {}

  Clock::time_point Now() override { return now; }

  std::optional<std::int64_t> WaitUntil(Clock::time_point deadline) override {
    if (!stops.empty() && stops.front().first <= deadline) {
      now = std::max(now, stops.front().first);
      const std::int64_t value = stops.front().second;
      stops.pop_front();
      return value;
    }
    now = std::max(now, deadline);
    return std::nullopt;
  }

  std::int64_t WaitStop() override {
    if (stops.empty()) {
      ADD_FAILURE() << "the watchdog would wait for ever";
      return 0;
    }
    now = std::max(now, stops.front().first);
    const std::int64_t value = stops.front().second;
    stops.pop_front();
    ++stopsTakenWhileStopped;
    return value;
  }

  Clock::time_point now;
  std::deque<std::pair<Clock::time_point, std::int64_t>> stops;  // (when, value), in order
  int stopsTakenWhileStopped = 0;
};

}  // namespace lumivane::subscriber::testing
