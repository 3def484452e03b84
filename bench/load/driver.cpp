// A stand-in for the service binary in the load test while the start-up
// wiring is not in place: the listener's server alone, with every route,
// on 127.0.0.1 at the port in LUMIVANE_LOAD_PORT. The forwarder is a no-op
// and the metric lives here; the command line is ignored.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "listener/sender_check.h"
#include "listener/server.h"

int main() {
  const char* port = std::getenv("LUMIVANE_LOAD_PORT");
  if (!port) {
    std::fprintf(stderr, "LUMIVANE_LOAD_PORT is not set\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  using namespace lumivane::listener;
  static SenderList senders;
  senders.Set({"127.0.0.1"});
  static std::atomic<bool> metric{false};
  Services s;
  s.inform = [](bool) {};
  s.touch = [] {};
  s.updateTdd = [](bool v) { metric = v; };
  s.metric = [] { return metric.load(); };
  s.senderAllowed = [](const boost::asio::ip::address& a) { return senders.Allowed(a); };
  Server server(ServerOptions{}, s);
  const std::string error = server.Open("127.0.0.1", static_cast<std::uint32_t>(std::stoul(port)));
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  server.Run();
  return 0;
}
