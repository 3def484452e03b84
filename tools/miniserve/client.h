// The blocking client side of miniserve: a connection opened within a bound,
// and one POST on a connection of its own. Every wait watches the crew's
// stop, so a stop ends a request in progress at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "crew.h"

namespace lumivane::miniserve {

// A TCP connection to host:port (a name or an address), tried address by
// address within `timeout` each; the socket, in blocking mode, or -1 with
// the reason in *error.
int Connect(const Crew& crew, const std::string& host, int port, std::chrono::milliseconds timeout,
            std::string* error);

// One POST of `body` as application/json to http://host:port/ on a fresh
// connection, closed after the answer's status line. The status code, or
// nullopt with the reason in *error.
std::optional<int> Post(const Crew& crew, const std::string& host, int port, std::string_view body,
                        std::chrono::milliseconds connectTimeout,
                        std::chrono::milliseconds answerTimeout, std::string* error);

}  // namespace lumivane::miniserve
