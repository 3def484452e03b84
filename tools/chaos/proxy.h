// A TCP proxy that injects faults, for the chaos run: it stands between two
// parties on loopback (the publisher and the service, the service and the
// information system) and passes bytes through untouched, so TLS and HTTP/2
// pass as well as plain HTTP/1.1, until it is told to misbehave. One fault at
// a time holds for every connection, old and new, until it is cleared.
//
// Each connection is served by one thread of the crew that polls both sides;
// bytes wait in a queue per direction, each chunk with the time it may go.
// When either side closes, what is queued is flushed and both sides are
// closed: nothing the proxy holds arrives later than the close.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "crew.h"

namespace lumivane::chaos {

struct Fault {
  enum class Kind {
    None,
    Delay,         // each chunk waits `pause` before it goes on
    Trickle,       // `bytes` at a time, `pause` between them
    Reset,         // the client's next bytes are dropped and both sides reset
    HalfClose,     // after the client's next bytes the server's side is shut for writing
    Blackhole,     // accepted, read and dropped; nothing goes on or comes back
    Refuse,        // nothing listens
    CutAfterSend,  // the client's next bytes go on; when the answer begins, both sides close
  };
  Kind kind = Kind::None;
  std::chrono::milliseconds pause{0};
  std::size_t bytes = 0;
};

// The name a fault goes by in commands and reports ("delay", "blackhole", ...).
const char* KindName(Fault::Kind kind);

class FaultProxy {
 public:
  // Listens on 127.0.0.1 (port 0: a free one) and forwards to
  // 127.0.0.1:`target`. Throws when it cannot listen.
  FaultProxy(miniserve::Crew& crew, int port, int target);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const { return port_; }
  // Starts accepting, on a thread of the crew.
  void Start();
  // From now on `fault` holds; Fault{} passes everything through again.
  // Ending a blackhole closes the connections it swallowed.
  void Set(Fault fault);
  // Resets every open connection at once.
  void CutAll();

 private:
  struct Link;
  void acceptLoop();
  void serve(std::shared_ptr<Link> link);
  Fault current() const;

  miniserve::Crew& crew_;
  int port_;
  const int target_;
  mutable std::mutex mu_;
  int listenFd_ = -1;                      // the accept loop's own; -1 while refusing
  Fault fault_;                            // under mu_
  std::set<std::shared_ptr<Link>> links_;  // open connections, under mu_
};

}  // namespace lumivane::chaos
