// The listener: the service's HTTP server with its routes, the intake of
// status messages, the health probes and the metrics document, and the time
// of the last accepted status message, from which the silence watchdog
// measures. Its log lines say when it starts, why serving ended and how its
// part of the process's stop went; the event loop it serves on, and the
// thread that drives it, are its owner's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "listener/server.h"

namespace lumivane::listener {

// Logs that the listener starts on host:port, opens `server` there and
// serves, calling `serving` first once the socket is open. When serving ends
// on its own (the socket does not open, accepting fails for good) it logs
// why. Returns at once; the server's event loop does the rest.
void Start(Server& server, const std::string& host, std::uint32_t port,
           const std::function<void()>& serving = {});

// The listener's part of the process's stop, on the server's event loop:
// stops accepting, closes idle connections and lets every request in
// progress be answered, its forward included. Once that has run its course
// `tell` is asked whether the listener writes the stop's end lines (why
// serving ended, when the stop ended it, and how the stop went), and then
// `done` runs. Call once.
void Stop(Server& server, std::function<bool()> tell, std::function<void()> done);

// Records that a status message was accepted now.
void Touch();

// Time since the last accepted status message, or since process start
// before the first.
std::chrono::nanoseconds GetAge();

}  // namespace lumivane::listener
