// Fake peers of the subscription keeper: a client that records requests and
// answers as told, and a waiter on a fake clock whose sleeps return at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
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

// A fake clock: sleeping moves it straight to the deadline.
class FakeWaiter : public Waiter {
 public:
  explicit FakeWaiter(Clock::time_point start) : now(start) {}

  Clock::time_point Now() override { return now; }
  void SleepUntil(Clock::time_point deadline) override { now = std::max(now, deadline); }

  Clock::time_point now;
};

}  // namespace lumivane::subscriber::testing
