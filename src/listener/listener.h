// The listener: the service's HTTP server with its routes, the intake of
// status messages, the health probes and the metrics document, and the time
// of the last accepted status message, from which the silence watchdog
// measures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "listener/server.h"
#include "platform/sync/rendezvous.h"

namespace lumivane::listener {

// Runs the listener on the configured host and `port` on the process's event
// loop, its handlers reaching the rest of the service through `deps`; a
// value on the configuration's Shutdown hand-off stops it gracefully.
// The calling thread drives that event loop, for the outgoing requests too,
// also when the socket did not open or serving ended early. Returns once a
// stop has completed (serving ended, requests in progress answered, their
// forwards included, the outcome logged); until a stop request comes it does
// not return.
// `serving`, when given, is called on the listener's thread once the socket
// is open, just before serving begins.
void Start(std::uint32_t port, Deps deps, std::function<void()> serving = {});

// Records that a status message was accepted now.
void Touch();

// Time since the last accepted status message, or since process start
// before the first.
std::chrono::nanoseconds GetAge();

// The parts of Start, for tests. RunListener logs the start line, opens and
// serves (calling `serving` first, when given), logs why serving ended, and
// returns that reason.
std::string RunListener(Server& server, const std::string& host, std::uint32_t port,
                        const std::function<void()>& serving = {});
// Waits on `shutdown` for a value, shuts `server` down, logs the outcome,
// then calls `afterwards` if given.
std::thread WatchShutdown(std::shared_ptr<platform::StopHandoff> shutdown,
                          std::shared_ptr<Server> server, std::function<void()> afterwards = {});

}  // namespace lumivane::listener
