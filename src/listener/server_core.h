// What a server shares with its connections: the options, the peers, the
// route table, whether a graceful shutdown has begun, and the set of live
// connections that shutdown waits for. Internal to the listener; callers
// see only Server (server.h).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "listener/deps.h"
#include "listener/routes.h"

namespace lumivane::listener::detail {

class LiveConnections;

// A connection as the server's graceful shutdown sees it.
class Tracked {
 public:
  // Shutdown has begun: close now if idle, else finish the request first.
  virtual void OnShutdown() = 0;

 protected:
  // `live` may be null: nobody waits for this connection.
  explicit Tracked(LiveConnections* live) : live_(live) {}
  ~Tracked() = default;
  // Joins the set.
  void track();
  // Leaves the set; later calls do nothing.
  void untrack();

 private:
  LiveConnections* live_ = nullptr;
};

// The connections a graceful shutdown waits for. I/O thread only.
class LiveConnections {
 public:
  // `left` runs each time a connection leaves the set.
  explicit LiveConnections(std::function<void()> left) : left_(std::move(left)) {}
  bool Empty() const { return live_.empty(); }
  // Tells every live connection that shutdown has begun.
  void ShutdownAll() {
    // Closing removes a connection from the set, so walk a copy.
    const std::vector<Tracked*> live(live_.begin(), live_.end());
    for (auto* t : live) t->OnShutdown();
  }

 private:
  friend class Tracked;
  std::unordered_set<Tracked*> live_;
  std::function<void()> left_;
};

inline void Tracked::track() {
  if (live_) live_->live_.insert(this);
}

inline void Tracked::untrack() {
  if (!live_) return;
  LiveConnections* live = live_;
  live_ = nullptr;
  live->live_.erase(this);
  live->left_();
}

struct ServerCore {
  ServerOptions options;
  Deps deps;
  RouteTable routes;
  std::atomic<bool> stopping{false};
  LiveConnections live;

  // `connectionLeft` runs on the I/O thread whenever a connection leaves `live`.
  ServerCore(ServerOptions o, Deps s, std::function<void()> connectionLeft);
  // One of the server's own messages, outside the service's logger.
  void Failure(std::string_view text) const { options.errorLog(text); }
};

// Runs `fn`; returns the text of a failure that escaped it, empty if none.
// Handlers are called through this so that a failure costs one connection,
// never the event loop.
template <class Fn>
std::string Guarded(Fn&& fn) {
  try {
    fn();
    return {};
  } catch (const std::exception& e) {
    return e.what()[0] ? e.what() : "exception";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace lumivane::listener::detail
