// The listener: the service's HTTP server with its routes, the intake of
// status messages, the health probes and the metrics document, and the time
// of the last accepted status message, from which the silence watchdog
// measures.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "listener/server.h"

namespace lumivane::listener {

// The service's stop as the listener takes it. All but Cut runs on the event
// loop that Start drives.
class Stopper {
 public:
  // Stops accepting, closes idle connections and lets every request in
  // progress be answered, its forward included; then logs how that went and
  // runs `done`. Call once.
  void Request(std::function<void()> done);
  // True once a requested stop has run its course.
  bool Ended() const { return ended_; }
  // From any thread, once the stop's bound has passed: true when the
  // listener had not begun to log how its stop ended, and now never will, so
  // that the caller logs those lines instead and they appear once.
  bool Cut() { return !claimed_.exchange(true); }

 private:
  friend void Start(boost::asio::io_context&, const std::string&, std::uint32_t, Deps, Stopper&,
                    const std::function<void()>&);
  // Whether the listener logs the stop's end lines: decided at the first
  // of them, against Cut.
  bool tell();

  Server* server_ = nullptr;  // while Start runs
  bool requested_ = false;
  bool ended_ = false;
  std::optional<bool> tell_;
  std::atomic<bool> claimed_{false};
};

// Runs the listener on host:port on `context`, its handlers reaching the
// rest of the service through `deps`. The calling thread drives that event
// loop, for the outgoing requests too, also when the socket did not open or
// serving ended early, and returns once a stop requested through `stop` has
// run its course; until then it does not return. `serving`, when given, is
// called on this thread once the socket is open, just before serving begins.
void Start(boost::asio::io_context& context, const std::string& host, std::uint32_t port, Deps deps,
           Stopper& stop, const std::function<void()>& serving = {});

// Records that a status message was accepted now.
void Touch();

// Time since the last accepted status message, or since process start
// before the first.
std::chrono::nanoseconds GetAge();

// A part of Start, for tests: logs the start line, opens and serves (calling
// `serving` first, when given), logs why serving ended unless `tell` says
// otherwise, and returns that reason.
std::string RunListener(Server& server, const std::string& host, std::uint32_t port,
                        const std::function<void()>& serving = {},
                        const std::function<bool()>& tell = {});

}  // namespace lumivane::listener
