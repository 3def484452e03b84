// Module-internal: how the client words what went wrong. A transport error
// reads `Put "URL": cause` and a URL that cannot be taken apart
// `parse "URL": cause`, with any password in the URL shown as "xxxxx". A
// failure on the way to a new connection names the step and its peer, and a
// bound that passed names what it bounded and for how long.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/hop.h"

namespace lumivane::platform::http {

// Where a request is on its walk.
enum class Step {
  Plan,       // the URL taken apart, a pooled connection looked for
  Resolve,    // the peer's name looked up
  Connect,    // a TCP connection to the peer
  Tunnel,     // a proxy's CONNECT for https
  Handshake,  // TLS with the target
  Exchange,   // the request written and the head of its answer read
};

// `Put "URL": cause`: the method with only its first letter in capitals.
std::string TransportError(const std::string& method, const std::string& url,
                           std::string_view cause);

// `parse "URL": cause`.
std::string ParseError(const std::string& url, std::string_view cause);

// A failure of `step` on `hop`: "lookup HOST: ", "connect to PEER: " or
// "proxyconnect PROXY: " before the cause; the later steps' causes speak for
// themselves.
std::string StepFailure(Step step, const Hop& hop, std::string_view cause);

// What the bound of `step` is called when it passes: one bound covers the
// lookup, the connection and a proxy's tunnel ("connect to PEER"), another
// the handshake ("TLS handshake with HOST:PORT"); the other steps have only
// the request's ("request").
std::string StepBound(Step step, const Hop& hop);

// "connect to PEER timed out after 30s".
std::string TimedOut(std::string_view what, std::chrono::nanoseconds bound);

// The cause of a failed read. A TLS stream reports the peer's close, with or
// without close_notify, as end of stream, as a plain one does.
std::string ClosedOrCause(const boost::system::error_code& ec);

}  // namespace lumivane::platform::http
