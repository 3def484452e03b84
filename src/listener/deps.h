// What a listener's server is given: its options (time-outs, the header
// limit, where its own messages go) and the peers its handlers reach, as
// functions, so that tests give their own and the process wires the real
// ones (app/wiring.h).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "metrics/counters.h"

namespace lumivane::listener {

struct ServerOptions {
  // From the start of a request (its first byte on a kept-alive connection,
  // the accept on a new one) until its header and body have arrived.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(10);
  // From the end of a request header until its answer is written.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
  // Request line and header fields together.
  std::size_t headerLimit = (1u << 20) + 4096;
  // The server's own messages (a failed handler, accept trouble); they stay
  // outside the service's logger. Default: standard error, through a
  // thread that never holds up the loop (ToStandardError).
  std::function<void(std::string_view)> errorLog;
};

// What the handlers need from the rest of the service.
struct Deps {
  // Forwards a switch value; calls the function it is given once the
  // forward has ended, from any thread.
  std::function<void(bool, std::function<void()>)> inform;
  std::function<void()> touch;          // record that a message was accepted
  std::function<void(bool)> updateTDD;  // store the metric
  std::function<bool()> metric;         // read the metric
  std::function<bool(const boost::asio::ip::address&)> senderAllowed;
  // The text a scraper reads on GET /metrics. Empty: the route does not
  // exist, and the router answers /metrics as any unknown path.
  std::function<std::string()> exposition;
  // Counts refused senders and undecodable bodies; may be null.
  metrics::Counters* counters = nullptr;
};

}  // namespace lumivane::listener
