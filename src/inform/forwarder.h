// The forwarder: passes each switch value on to the information system by an
// HTTP PUT, behind a resend throttle that holds an unchanged value back for
// the configured interval. Start-up builds the one the service uses on the
// process's event loop and client; tests build their own with their own
// configuration, clocks, executor and HTTP client.
//
// One send at a time, decided on a strand: a value that arrives while no
// send is in flight is decided at once. Values that arrive while a send is
// in flight wait, and are coalesced: when the send ends, only the newest of
// them is decided (against the last send's record, with the usual
// throttle), and every publisher that waited is answered when that decision
// is settled, as if its own value had been sent then. So a hung
// information system costs one waiting slot per publisher, not one send
// each, and when it comes back it gets the newest value, not the backlog.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "inform/message.h"
#include "metrics/counters.h"
#include "platform/http/http_client.h"

namespace lumivane::inform {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Runs when a value has been decided and, if it was sent, its send ended:
// true when a send was attempted, whatever its outcome. A value that was
// coalesced into a newer one gets the newer one's outcome.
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
    // Read at every decision. The service's never changes once it is built,
    // so it hands out one shared record rather than a copy per decision.
    std::function<std::shared_ptr<const config::Config>()> config;
    platform::http::Client* client;
    boost::asio::any_io_executor executor;  // where decisions and completions run
    MonotonicClock monotonic = std::chrono::steady_clock::now;
    WallClock wall = std::chrono::system_clock::now;
    metrics::Counters* counters = nullptr;  // PUT outcomes, latency, values waiting
  };
  explicit Forwarder(Deps deps);

  // Hands `tdd` over: it is sent unless the throttle holds it back or a
  // newer value supersedes it, and `done` runs on the forwarder's strand once
  // that is settled. Safe from any thread. `done` should hold nothing large
  // alive: while the information system hangs it waits for up to one send's
  // bound.
  void Inform(bool tdd, Informed done);

  // Values handed over whose `done` has not run yet: the one in flight and
  // those waiting behind it. Safe from any thread.
  std::size_t Unfinished() const { return unfinished_.load(); }

 private:
  // Decides the newest waiting value for everyone waiting, unless a send is
  // in flight; repeats while decisions end at once.
  void decideWaiting();
  // The send of `tdd` ended, successfully or not.
  void sendEnded(bool tdd);
  // Runs each `done`; one that throws neither stops the others nor leaves
  // the forwarder's state half changed (see raiseLater).
  void answer(std::vector<Informed> publishers, bool sent);
  // Lets an exception from a callback reach the event loop's catch-all from
  // a handler of its own, once the forwarder's state is whole again.
  void raiseLater(std::exception_ptr e);
  // The throttle's rule: logs and returns true when `tdd` is held back.
  bool heldBack(bool tdd, std::chrono::nanoseconds interval);
  void sendMessageToIT(bool tdd, std::shared_ptr<const config::Config> config,
                       std::function<void()> ended);
  // Calls `ended` exactly once with the error text, or nothing on success.
  // The attempt holds `config` for its error line.
  void sendMessage(bool tdd, std::shared_ptr<const config::Config> config,
                   std::function<void(std::optional<std::string>)> ended);

  const Deps deps_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::atomic<std::size_t> unfinished_{0};
  // Owned by the strand.
  std::vector<Informed> waiting_;   // arrived since the last decision
  bool newest_ = false;             // the value of the last one of them
  std::vector<Informed> inFlight_;  // answered when the send in flight ends
  bool sending_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastSend_;  // empty: never
  bool lastValue_ = true;
  bool errorOnce_ = false;
};

}  // namespace lumivane::inform
