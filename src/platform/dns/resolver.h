// Name lookups that never hold up the event loop or one another: c-ares
// driven from the loop, its sockets watched by Asio and its timeouts kept on
// an Asio timer. Each lookup has a channel of its own, so lookups side by
// side never queue, and a lookup that is cancelled or runs past its deadline
// is torn down at once: nothing of it is left to hold a later one up. An
// address literal, bracketed or not, never reaches a resolver.
//
// c-ares reads /etc/hosts and /etc/resolv.conf itself (hosts first, then
// DNS, as nsswitch.conf says), so the static binary resolves without NSS.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumivane::platform::dns {

using Clock = std::chrono::steady_clock;

struct Answer {
  // In the order to try them; empty on failure.
  std::vector<boost::asio::ip::address> addresses;
  // Why there are none: "Host not found (authoritative)", "timed out", ...
  std::string error;
};

using Done = std::function<void(Answer)>;

struct ResolverOptions {
  // Name servers as "host:port,host:port" (IPv6 hosts in brackets); empty
  // for those of /etc/resolv.conf. Tests point this at a server of their own.
  std::string servers;
};

// One lookup in flight. It keeps itself alive until it ends; callers hold it
// weakly, to cancel it. Cancel on the resolver's executor.
class Lookup {
 public:
  virtual ~Lookup() = default;
  // Ends the lookup at once; its `done` never runs.
  virtual void Cancel() = 0;
};

class Resolver {
 public:
  Resolver(boost::asio::any_io_executor executor, ResolverOptions options = {});

  // Looks `host` up: a name, an IPv4 literal, or an IPv6 literal with or
  // without brackets. `done` runs once on the executor, never before Resolve
  // returns: with the addresses, or with the failure, at the latest when
  // `deadline` passes. An empty host gives no addresses and no error.
  // Callable from any thread; the lookup it returns is cancelled only on
  // the executor.
  std::weak_ptr<Lookup> Resolve(const std::string& host, Clock::time_point deadline, Done done);

 private:
  boost::asio::any_io_executor executor_;
  ResolverOptions options_;
};

}  // namespace lumivane::platform::dns
