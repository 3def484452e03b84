#include "listener/listener.h"

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <utility>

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

void Start(Server& server, const std::string& host, std::uint32_t port,
           const std::function<void()>& serving) {
  logging::Log(Level::Info, fmt::format("HTTP Server is started on {}:{}", host, port));
  const std::string error = server.Open(host, port);
  if (!error.empty()) {
    logging::Logf(Level::Debug, "http server stopped {}", error);
    return;
  }
  if (serving) serving();
  server.Serve([](const std::string& reason) {
    logging::Logf(Level::Debug, "http server stopped {}", reason);
  });
}

void Stop(Server& server, std::function<bool()> tell, std::function<void()> done) {
  server.ShutdownThen([tell = std::move(tell), done = std::move(done)](const std::string& reason,
                                                                       const std::string& error) {
    if (tell()) {
      // Serving that ended before the stop has said so already.
      if (!reason.empty()) logging::Logf(Level::Debug, "http server stopped {}", reason);
      logging::Log(Level::Debug, error.empty() ? "<nil>" : error);
    }
    done();
  });
}

}  // namespace lumivane::listener
