// The forwarder's state and its one entry, as an object that tests build
// with their own configuration, clocks and HTTP client; the service uses the
// one process-wide instance behind Inform.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "inform/message.h"
#include "platform/http/http_client.h"

namespace lumivane::inform {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Bound on one PUT when the qelo entry gives no positive timeout: the
// publisher waits for the forward, and its answer must go out well within
// the listener's write time-out.
inline constexpr std::chrono::seconds kDefaultSendTimeout{5};

// The bound of one PUT: the qelo entry's timeout when positive, else the default.
inline std::chrono::nanoseconds SendBound(const config::Config& config) {
  return config.File.Qelo.Timeout.count() > 0 ? config.File.Qelo.Timeout
                                              : std::chrono::nanoseconds(kDefaultSendTimeout);
}

class Forwarder {
 public:
  struct Deps {
    std::function<config::Config()> config;  // a fresh copy at every call
    platform::http::Client* client;
    MonotonicClock monotonic = std::chrono::steady_clock::now;
    WallClock wall = std::chrono::system_clock::now;
  };
  explicit Forwarder(Deps deps) : deps_(std::move(deps)) {}

  // Sends `tdd` unless the throttle holds it back; true when a send was
  // attempted, whatever its outcome. Calls never overlap: the whole decision,
  // the send and its record run under one lock.
  bool Inform(bool tdd);

  // The throttle's decision without waiting: true when it holds `tdd` back
  // (logged and answered exactly as Inform would), false when a send is due
  // or another call holds the forwarder; then the caller goes on to Inform,
  // which may block.
  bool HoldsBack(bool tdd);

 private:
  // The throttle's rule, under mu_: logs and returns true when `tdd` is held back.
  bool heldBack(bool tdd, std::chrono::nanoseconds interval);
  bool sendMessageToIT(bool tdd, const config::Config& config);
  // The error text, or nothing on success.
  std::optional<std::string> sendMessage(bool tdd, const std::string& rsu, const std::string& url,
                                         std::chrono::nanoseconds timeout);

  const Deps deps_;
  std::mutex mu_;
  // Guarded by mu_.
  std::optional<std::chrono::steady_clock::time_point> lastSend_;  // empty: never
  bool lastValue_ = true;
  bool errorOnce_ = false;
};

}  // namespace lumivane::inform
