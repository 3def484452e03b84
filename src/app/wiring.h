// The service's parts, built once at start-up and joined here and nowhere
// else: the switch metric, the list of senders the listener accepts, the
// forwarder, the subscription keeper, the listener that serves them, the
// thread that drives their event loop, and the stop they all ask. No module
// reaches into another; each gets what it uses as explicit dependencies, and
// tests build each with fakes instead.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/status.h"
#include "app/stop.h"
#include "config/config.h"
#include "inform/forwarder.h"
#include "listener/deps.h"
#include "listener/sender_check.h"
#include "listener/server.h"
#include "metrics/counters.h"
#include "metrics/metrics.h"
#include "platform/dns/resolver.h"
#include "platform/http/http_client.h"
#include "subscriber/subscriber.h"

namespace lumivane::app {

// Starts `run(arg)` on a new detached thread with a stack of `stackSize`
// bytes. Returns 0, or the error number when no thread could be started.
using ThreadStarter = std::function<int(std::size_t stackSize, void* (*run)(void*), void* arg)>;

// The operating system's threads.
int StartDetachedThread(std::size_t stackSize, void* (*run)(void*), void* arg);

// Built after the configuration and the logger, before any other thread
// starts. The event loop's and the watchdog's threads use it until the
// process ends, so it must never be destroyed while they run: start-up keeps
// it until the process ends without returning from main.
class Service {
 public:
  // `context` is the event loop that the service's own thread drives: the
  // listener, every outgoing request and the timers run on it. `version`
  // labels the build in the metrics exposition; `startThread` starts that
  // thread (tests give one that fails).
  Service(boost::asio::io_context& context, std::string version,
          ThreadStarter startThread = StartDetachedThread);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Only the publisher may post status messages: the listener learns its
  // addresses once the event loop turns (this only starts the lookup, so
  // neither the listener nor start-up waits for a name), and again at every
  // subscription attempt.
  void AllowPublisher();

  // Starts the thread that drives the event loop, and on it the listener on
  // the configured host and `port`; `serving` is called on that thread once
  // the socket is open. Does not wait for it. Returns false, after an error
  // line, when that thread cannot be started: nothing would then run the
  // event loop that the subscription and the stop wait on, so start-up must
  // not go on.
  bool StartListener(std::uint32_t port, std::function<void()> serving);

  // Tells the service manager, through `send`, where the service serves and
  // whom it subscribes to, then how the road is doing, at most once a
  // second. Call on the event loop's thread once the listener serves.
  void StartStatusReports(std::function<std::string(std::string_view)> send);

  // Runs `beat` (the service manager's heartbeat) every `period` from a
  // timer on the event loop: when that loop stops turning, the heartbeats
  // stop and the service manager restarts the service. Call on the event
  // loop's thread.
  void StartHeartbeats(std::function<void()> beat, std::chrono::microseconds period);

  // The first subscription attempt on the calling thread, then the silence
  // watchdog on a thread of its own.
  void StartSubscription();

  // The stop has begun: from now on the watchdog starts no subscription
  // attempt. Called as soon as the stop signal is taken, before anything is
  // logged about it.
  void StopBegun() { (void)stop_.On(StopEvent::Signalled); }

  // How long a graceful stop may take: the bound of one forward, and a
  // second more.
  static std::chrono::nanoseconds StopBound(const config::Config& cfg);

  // The graceful stop, from any thread: posted onto the event loop, where
  // the status reports end and the listener stops accepting, closes idle
  // connections and answers every request in progress once its forward has
  // ended. `done` runs on the loop when all of that has run its course.
  void Stop(std::function<void()> done);

  // The stop's bound has passed before `done` ran: says how many status
  // values were left unforwarded and ends the stop's log as a finished stop
  // would, unless the listener has already begun to log that end itself.
  // From the thread that waited.
  void StopCut();

  // A second stop signal ends the process before the stop has run its
  // course: says how many status values were left unforwarded, if any. From
  // the thread that waited.
  void StopAbandoned();

 private:
  listener::Deps listenerDeps();
  // The warning that `Unfinished` status values were never forwarded.
  void reportUnforwarded();
  static void* loopThread(void* self);

  boost::asio::io_context& context_;
  ThreadStarter startThread_;
  // Declared before the parts: they ask it from their first call.
  StopState stop_;
  // Declared before the parts: they count into it from their first call.
  metrics::Counters counters_;
  const std::string version_;
  // Every outgoing request goes through it; it lives as long as the service.
  std::unique_ptr<platform::http::Client> client_;
  // The publisher's addresses for the listener's sender check.
  platform::dns::Resolver resolver_;
  metrics::Store metrics_;
  listener::SenderList senders_;
  inform::Forwarder forwarder_;
  subscriber::Keeper keeper_;
  subscriber::SteadyWaiter waiter_;
  // Owned by the event loop from the moment its thread starts.
  listener::Server server_;

  // Written before the event loop's thread starts; read only by it.
  std::uint32_t listenerPort_ = 0;
  std::function<void()> serving_;

  // Owned by the event loop.
  std::optional<StatusReporter> status_;
  std::optional<boost::asio::steady_timer> heartbeat_;
};

}  // namespace lumivane::app
