#include "listener/listener.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <string>
#include <utility>

#include "listener/error_lines.h"
#include "logging/logger.h"

namespace lumivane::listener {

using logging::Level;

namespace {

using Clock = std::chrono::steady_clock;

// The instant of the last accepted status message, as a count on the
// monotonic clock; it starts at the instant this module is initialised.
std::atomic<Clock::rep> lastMessage{Clock::now().time_since_epoch().count()};

}  // namespace

void Touch() { lastMessage.store(Clock::now().time_since_epoch().count()); }

std::chrono::nanoseconds GetAge() {
  const Clock::time_point last{Clock::duration{lastMessage.load()}};
  return Clock::now() - last;
}

std::string RunListener(Server& server, const std::string& host, std::uint32_t port,
                        const std::function<void()>& serving, const std::function<bool()>& tell) {
  logging::Log(Level::Info, fmt::format("HTTP Server is started on {}:{}", host, port));
  std::string reason = server.Open(host, port);
  if (reason.empty()) {
    if (serving) serving();
    reason = server.Run();
  }
  if (!tell || tell()) logging::Logf(Level::Debug, "http server stopped {}", reason);
  return reason;
}

bool Stopper::tell() {
  if (!tell_) tell_ = !claimed_.exchange(true);
  return *tell_;
}

void Stopper::Request(std::function<void()> done) {
  requested_ = true;
  const auto finish = [this, done = std::move(done)](const std::string& error) {
    if (tell()) logging::Log(Level::Debug, error.empty() ? "<nil>" : error);
    ended_ = true;
    done();
  };
  // Start has not begun serving yet: nothing to shut down.
  if (server_ == nullptr) return finish({});
  server_->ShutdownThen(finish);
}

void Start(boost::asio::io_context& context, const std::string& host, std::uint32_t port, Deps deps,
           Stopper& stop, const std::function<void()>& serving) {
  Server server(context, ServerOptions{}, std::move(deps));
  stop.server_ = &server;
  // Why serving ended is logged there; the loop below runs on either way.
  // Serving that ends for a stop says so only when the stop's bound has not
  // cut it meanwhile (Stopper::Cut).
  (void)RunListener(server, host, port, serving,
                    [&stop] { return !stop.requested_ || stop.tell(); });
  // The subscription keeper and the forwarder send on this event loop, also
  // when the socket never opened or serving has ended early: it runs on
  // until the stop has run its course, which without a stop request is the
  // life of the process.
  auto work = boost::asio::make_work_guard(context);
  while (!stop.Ended()) {
    try {
      context.run_one();
    } catch (const std::exception& e) {
      ToStandardError(std::string("listener: unexpected failure: ") + e.what());
    }
  }
  stop.server_ = nullptr;
}

}  // namespace lumivane::listener
