#include "listener/listener.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <utility>

#include "config/config.h"
#include "logging/logger.h"
#include "platform/asio/context.h"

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
                        const std::function<void()>& serving) {
  logging::Log(Level::Info, fmt::format("HTTP Server is started on {}:{}", host, port));
  std::string reason = server.Open(host, port);
  if (reason.empty()) {
    if (serving) serving();
    reason = server.Run();
  }
  logging::Logf(Level::Debug, "http server stopped {}", reason);
  return reason;
}

std::thread WatchShutdown(std::shared_ptr<platform::StopHandoff> shutdown,
                          std::shared_ptr<Server> server, std::function<void()> afterwards) {
  return std::thread([shutdown = std::move(shutdown), server = std::move(server),
                      afterwards = std::move(afterwards)] {
    if (!shutdown) return;
    shutdown->Receive();
    const std::string error = server->Shutdown();
    logging::Log(Level::Debug, error.empty() ? "<nil>" : error);
    if (afterwards) afterwards();
  });
}

void Start(std::uint32_t port, Deps deps, std::function<void()> serving) {
  const config::Config cfg = config::Get();
  boost::asio::io_context& context = platform::asio::ProcessContext();
  auto server = std::make_shared<Server>(context, ServerOptions{}, std::move(deps));
  // The stop has run its course once the watcher has shut the server down
  // and said how that went. Only this thread reads the flag.
  bool stopped = false;
  std::thread watcher = WatchShutdown(cfg.Shutdown, server, [&context, &stopped] {
    boost::asio::post(context, [&stopped] { stopped = true; });
  });
  // Why serving ended is logged there; the loop below runs on either way.
  (void)RunListener(*server, cfg.File.Rest.Host, port, serving);
  // The subscription keeper and the forwarder send on this event loop, also
  // when the socket never opened or serving has ended early: it runs on
  // until the stop has completed. Without a stop request the watcher, and so
  // this loop, waits for the life of the process.
  auto work = boost::asio::make_work_guard(context);
  while (!stopped) {
    try {
      context.run_one();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "listener: unexpected failure: %s\n", e.what());
    }
  }
  watcher.join();
}

}  // namespace lumivane::listener
