// Tells the service manager how the process is doing: readiness, watchdog
// heartbeats and the start of a stop, as datagrams to the socket named by
// $NOTIFY_SOCKET (a file-system path, or "@name" for the abstract namespace).
// The protocol is a few newline-separated assignments per datagram, so it is
// spoken here directly rather than through the manager's client library.
// Without $NOTIFY_SOCKET nothing is sent and no socket is opened. With it, the
// one socket is opened when the notifier is made and kept: a heartbeat must
// not need a new descriptor, which a process whose descriptors are used up
// (by idle peers, say) could not get.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::platform::notify {

class Notifier {
 public:
  // Reads a variable; nullopt when it is unset.
  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  // From the process environment: NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID.
  static Notifier FromEnvironment();
  // The same from `lookup`, as if this process had the id `self`.
  static Notifier From(const Lookup& lookup, pid_t self);

  // Whether a manager listens at all ($NOTIFY_SOCKET was set and not empty).
  bool Enabled() const { return !socket_.empty(); }

  // Sends `state` ("READY=1", "WATCHDOG=1", "STOPPING=1", or several such
  // lines) in one datagram. Returns the failure text, empty on success and
  // when disabled. Never blocks: a manager that does not keep up loses the
  // message, so a heartbeat from an event loop cannot stall that loop.
  // Safe to call from any thread; copies share the one socket.
  std::string Send(std::string_view state) const;

  // How often to send "WATCHDOG=1": half the manager's timeout, zero when
  // the manager expects no heartbeats from this process.
  std::chrono::microseconds WatchdogPeriod() const { return watchdogPeriod_; }

 private:
  struct Channel;  // the open socket and the address, or why there is none
  static std::shared_ptr<const Channel> openChannel(const std::string& socket);

  std::string socket_;  // as given; "@" marks the abstract namespace
  std::shared_ptr<const Channel> channel_;
  std::chrono::microseconds watchdogPeriod_{0};
};

}  // namespace lumivane::platform::notify
