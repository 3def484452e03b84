// The subscription keeper. The publisher sends status messages only to the
// addresses that have subscribed with it: this module subscribes once at
// start, then watches for silence and subscribes again whenever no status
// message has arrived for longer than the return entry's timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "metrics/counters.h"
#include "platform/http/http_client.h"

namespace lumivane::subscriber {

// The body of a subscription request: where the publisher is to deliver.
struct SubscribeMessage {
  std::string Address;
  std::uint32_t Port = 0;
};

// The wire form: {"address":"...","port":N}, compact, no line feed.
std::string Encode(const SubscribeMessage& message);

using Clock = std::chrono::steady_clock;

// The period of the watchdog's ticker, which is also the longest silence
// tolerated: the return entry's timeout, 60 s when it is not positive.
std::chrono::nanoseconds WatchPeriod(const config::Config& config);

// How long one subscription request may take: the muc_comm entry's timeout
// when positive, else 10 s, so a publisher that never answers cannot hold
// start-up or the watchdog.
std::chrono::nanoseconds RequestBound(const config::Config& config);

// Ticks fall due at whole multiples of the period after the start. A tick
// that is due waits until it is taken; at most one waits, later ones that
// fall due meanwhile are dropped.
class Ticker {
 public:
  Ticker(Clock::time_point start, std::chrono::nanoseconds period);
  // When the next tick falls due (time_point::max() if never).
  Clock::time_point NextDue() const;
  // Takes the waiting tick, if one is due at `now`.
  bool Take(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds period_;
  std::int64_t taken_ = 0;  // number of the last tick taken; tick n is due at start + n * period
};

// The watchdog's time: tests give a fake clock whose sleeps return at once.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual Clock::time_point Now() = 0;
  // Returns once `deadline` has passed.
  virtual void SleepUntil(Clock::time_point deadline) = 0;
};

// The monotonic clock, and sleeps of the calling thread.
class SteadyWaiter : public Waiter {
 public:
  Clock::time_point Now() override;
  void SleepUntil(Clock::time_point deadline) override;
};

// Everything the keeper reads or calls outside itself; start-up wires the
// process's own, tests give fakes.
struct Deps {
  std::function<config::Config()> config;               // a fresh copy per use
  std::function<std::uint32_t(std::string_view)> port;  // return port text to number
  std::function<std::chrono::nanoseconds()> age;        // since the last status message
  // Looks a host up within `bound` and calls `done` with its numeric
  // addresses (none when it does not resolve), on any thread, never later
  // than the bound. May be empty.
  std::function<void(const std::string& host, std::chrono::nanoseconds bound,
                     std::function<void(std::vector<std::string>)> done)>
      resolve;
  std::function<void(std::vector<std::string>)> onResolved;  // may be empty
  platform::http::Client* client = nullptr;
  // Whether the process's stop has begun: from then on the watchdog starts
  // no attempt and reports no silence. Once true it stays true, and asking
  // is what notes a stop signal that is still waiting to be taken. May be
  // empty.
  std::function<bool()> stopping;
  metrics::Counters* counters = nullptr;  // attempts by outcome; may be null
};

class Watchdog;

class Keeper {
 public:
  explicit Keeper(Deps deps);

  // One attempt: logs, resolves the publisher for the listener, POSTs the
  // subscription and logs any failure. The lookup and the POST are each
  // bounded by the request's bound. Nothing is retried.
  void Subscribe(std::uint32_t listenPort);

  // Starts resolving the publisher's host and returns: its addresses go to
  // `onResolved` when they come, nothing when the name does not resolve.
  void AnnouncePublisher();

  // The return entry's port as a number (0, logged, when it is not one).
  std::uint32_t ReturnPort();

  // At a tick: subscribes again when the last status message is older than
  // the period (an age equal to it is still fresh), unless the process's
  // stop has begun.
  void Check();

  // Start-up: starts the ticker, makes the first attempt, and hands back the
  // watchdog, ready to run on a thread of its own.
  Watchdog Start(Waiter& waiter);

 private:
  // Resolves the publisher's host for the listener. When `wait` says so it
  // waits for the answer, for no longer than the lookup's own bound and a
  // margin.
  void announcePublisher(const config::Config& config, bool wait);
  bool stopping() const;

  Deps deps_;
};

// The watchdog loop: a tick at a time, each one a check, for the life of the
// process. Once the stop has begun the checks do nothing (Keeper::Check).
class Watchdog {
 public:
  Watchdog(Keeper& keeper, Waiter& waiter, Ticker ticker);

  // One turn: sleeps until the next tick is due, takes it and checks.
  void Step();
  // Turns the loop for as long as `more` says so (in the service: for ever).
  void RunWhile(const std::function<bool()>& more);

 private:
  Keeper& keeper_;
  Waiter& waiter_;
  Ticker ticker_;
};

// Makes the first attempt on the calling thread, then runs the watchdog on a
// thread of its own and returns. Called once at start-up, after the listener
// started; `keeper` and `waiter` must live until the process ends.
void SubscriptionController(Keeper& keeper, Waiter& waiter);

}  // namespace lumivane::subscriber
