// Stand-ins for the forwarder's peers: a recording HTTP client with a
// scripted answer, a hand-moved monotonic clock, a fixed wall clock.
#pragma once

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "inform/forwarder.h"
#include "platform/http/http_client.h"

namespace lumivane::inform::testing {

// Answers at once, from inside Send, unless told to hold the answers back
// until Release, or to throw instead.
class FakeClient : public platform::http::Client {
 public:
  void Send(platform::http::Request request, platform::http::Handler done) override {
    platform::http::Result answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
      if (throw_) throw std::runtime_error("no room");
      if (hold_) {
        held_.push_back(std::move(done));
        return;
      }
      answer = answer_;
    }
    done(answer);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Answers the oldest request held back; false when none is.
  bool Release() {
    platform::http::Handler done;
    platform::http::Result answer;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) return false;
      done = std::move(held_.front());
      held_.erase(held_.begin());
      answer = answer_;
    }
    done(answer);
    return true;
  }
  // Send throws instead of taking the request.
  void ThrowOnSend(bool on) {
    std::lock_guard lock(mu_);
    throw_ = on;
  }
  void Answer(platform::http::Result r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }
  std::vector<platform::http::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  platform::http::Result answer_{platform::http::Result::Outcome::Response, 200, ""};
  std::vector<platform::http::Request> requests_;
  bool hold_ = false;
  bool throw_ = false;
  std::vector<platform::http::Handler> held_;
};

// 2024-03-05T07:08:09.045Z
inline std::chrono::system_clock::time_point FixedWallTime() {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days(2024y / 3 / 5) + 7h + 8min + 9s + 45ms);
}

inline config::Config QeloConfig(std::string url, std::chrono::nanoseconds interval,
                                 std::chrono::nanoseconds timeout = {}) {
  config::Config c;
  c.File.Qelo.Url = std::move(url);
  c.File.Qelo.Interval = interval;
  c.File.Qelo.Timeout = timeout;
  c.RsuNumber = "2401";
  return c;
}

}  // namespace lumivane::inform::testing
