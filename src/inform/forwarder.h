// The forwarder: passes each switch value on to the information system by an
// HTTP PUT, behind a resend throttle that holds an unchanged value back for
// the configured interval. Start-up builds the one the service uses on the
// process's event loop and client; tests build their own with their own
// configuration, clocks, executor and HTTP client.
//
// Values are decided one at a time, in the order they arrive, on a strand:
// a value that comes while a send is in flight waits in the queue and is
// then decided against that send's record, as if the two had taken turns
// at a lock, but no thread waits meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "inform/message.h"
#include "metrics/counters.h"
#include "platform/http/http_client.h"

namespace lumivane::inform {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Runs when a value has been decided and, if it was sent, its send ended:
// true when a send was attempted, whatever its outcome.
using Informed = std::function<void(bool sent)>;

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
    std::function<config::Config()> config;  // a fresh copy at every decision
    platform::http::Client* client;
    boost::asio::any_io_executor executor;  // where decisions and completions run
    MonotonicClock monotonic = std::chrono::steady_clock::now;
    WallClock wall = std::chrono::system_clock::now;
    metrics::Counters* counters = nullptr;  // PUT outcomes, latency, values waiting
  };
  explicit Forwarder(Deps deps);

  // Queues `tdd`: it is sent unless the throttle holds it back, and `done`
  // runs on the forwarder's strand once that is settled. Safe from any thread.
  void Inform(bool tdd, Informed done);

 private:
  struct Pending {
    bool tdd;
    Informed done;
  };
  // Decides queued values until one needs a send, or the queue is empty.
  void next();
  // The throttle's rule: logs and returns true when `tdd` is held back.
  bool heldBack(bool tdd, std::chrono::nanoseconds interval);
  void sendMessageToIT(bool tdd, const config::Config& config, std::function<void()> ended);
  // Calls `ended` with the error text, or nothing on success.
  void sendMessage(bool tdd, const std::string& rsu, const std::string& url,
                   std::chrono::nanoseconds timeout,
                   std::function<void(std::optional<std::string>)> ended);

  const Deps deps_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // Owned by the strand.
  std::deque<Pending> queue_;
  bool sending_ = false;
  bool deciding_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastSend_;  // empty: never
  bool lastValue_ = true;
  bool errorOnce_ = false;
};

}  // namespace lumivane::inform
