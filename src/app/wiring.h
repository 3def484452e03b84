// The service's parts, built once at start-up and joined here and nowhere
// else: the switch metric, the list of senders the listener accepts, the
// forwarder, the subscription keeper and the listener that serves them. No
// module reaches into another; each gets what it uses as explicit
// dependencies, and tests build each with fakes instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/status.h"
#include "config/config.h"
#include "inform/forwarder.h"
#include "listener/sender_check.h"
#include "listener/server.h"
#include "metrics/counters.h"
#include "metrics/metrics.h"
#include "subscriber/subscriber.h"

namespace lumivane::app {

// Starts `run(arg)` on a new detached thread with a stack of `stackSize`
// bytes. Returns 0, or the error number when no thread could be started.
using ThreadStarter = std::function<int(std::size_t stackSize, void* (*run)(void*), void* arg)>;

// The operating system's threads.
int StartDetachedThread(std::size_t stackSize, void* (*run)(void*), void* arg);

// Built after the configuration and the logger, before any other thread
// starts. The listener and watchdog threads use it until the process ends,
// so it must never be destroyed while they run: start-up keeps it until the
// process ends without returning from main.
class Service {
 public:
  // `version` labels the build in the metrics exposition; `startThread`
  // starts the listener's thread (tests give one that fails).
  explicit Service(std::string version = {}, ThreadStarter startThread = StartDetachedThread);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Only the publisher may post status messages: the listener learns its
  // addresses before it opens, and again at every subscription attempt.
  void AllowPublisher();

  // Runs the listener on `port` on a thread of its own; `serving` is called
  // on that thread once the socket is open. Does not wait for it. Returns
  // false, after an error line, when that thread cannot be started: nothing
  // would then run the event loop that the subscription and the stop
  // signal's handling wait on, so start-up must not go on.
  bool StartListener(std::uint32_t port, std::function<void()> serving);

  // Tells the service manager, through `send`, where the service serves and
  // whom it subscribes to, then how the road is doing, at most once a
  // second. Call on the event loop's thread once the listener serves.
  void StartStatusReports(std::function<std::string(std::string_view)> send);

  // The first subscription attempt on the calling thread, then the silence
  // watchdog on a thread of its own.
  void StartSubscription();

  // From now on the watchdog starts no subscription attempt. Called as soon
  // as the stop signal is taken, before anything is logged about it.
  void StopBegun() { stopping_ = true; }

  // The graceful stop: asks the watchdog and the listener to stop and waits
  // for the listener to finish, within the bound of one forward and a
  // second more. When that bound cuts the wait, says how many status values
  // were left unforwarded and ends the stop's log as a finished stop would.
  // Returns the end of that bound.
  std::chrono::steady_clock::time_point StopGracefully(const config::Config& cfg);

 private:
  listener::Deps listenerDeps();
  // True once the stop has begun, or while a stop signal waits to be taken.
  bool stopping() const;
  static void* listenerThread(void* self);
  void runListener();
  void listenerEnded();

  ThreadStarter startThread_;
  // Declared before the parts: they count into it from their first call.
  metrics::Counters counters_;
  const std::string version_;
  metrics::Store metrics_;
  listener::SenderList senders_;
  inform::Forwarder forwarder_;
  subscriber::Keeper keeper_;
  subscriber::HandoffWaiter waiter_;
  std::optional<StatusReporter> status_;  // owned by the event loop

  std::atomic<bool> stopping_{false};

  // Written before the listener thread starts; read only by it.
  std::uint32_t listenerPort_ = 0;
  std::function<void()> serving_;

  // Set once the listener's Start has returned, that is once a stop request
  // has run its course there.
  std::mutex listenerMutex_;
  std::condition_variable listenerCv_;
  bool listenerEnded_ = false;
};

}  // namespace lumivane::app
