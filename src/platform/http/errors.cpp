/*
 * Builds the error strings of failed requests. Text is assembled from the inside out: a step's
 * failure or a passed bound gives the cause, and the transport or parse wrapper puts the URL in
 * front. Both wrappers pass that URL through RedactUrl, while causes are copied unchanged. The
 * functions keep no state.
 */
#include "platform/http/errors.h"

#include <boost/asio/error.hpp>

#include "platform/http/http_client.h"
#include "platform/text/ascii.h"

namespace lumivane::platform::http {

namespace {

// "30s", "10s", "200ms": a bound as a person reads it.
std::string showDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // The largest unit that divides the duration evenly wins, so nothing is rounded: 1500ms fails
  // the whole-second test and prints "1500ms", and 1500us falls through to "1500000ns". Zero fails
  // both lower bounds and prints "0ns".
  if (d >= 1s && d % 1s == 0ns) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d >= 1ms && d % 1ms == 0ns) {
    return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  }
  return std::to_string(d.count()) + "ns";
}

// The method as transport errors name it: "Put", "Post".
std::string errorMethod(const std::string& method) {
  std::string m = AsciiLower(method);
  // An empty method has no first character to index, so it stays empty.
  if (!m.empty()) m[0] = AsciiUpper(m[0]);
  return m;
}

}  // namespace

std::string TransportError(const std::string& method, const std::string& url,
                           std::string_view cause) {
  return errorMethod(method) + " \"" + RedactUrl(url) + "\": " + std::string(cause);
}

std::string ParseError(const std::string& url, std::string_view cause) {
  return "parse \"" + RedactUrl(url) + "\": " + std::string(cause);
}

std::string StepFailure(Step step, const Hop& hop, std::string_view cause) {
  std::string lead;
  switch (step) {
    case Step::Resolve:
      // Only the name is looked up, so the port is left out here; the connection steps use the
      // authority.
      lead = "lookup " + hop.Peer().host + ": ";
      break;
    case Step::Connect:
      lead = "connect to " + hop.Peer().authority + ": ";
      break;
    case Step::Tunnel:
      lead = "proxyconnect " + hop.Peer().authority + ": ";
      break;
    case Step::Plan:
    case Step::Handshake:
    case Step::Exchange:
      break;
  }
  return lead + std::string(cause);
}

std::string StepBound(Step step, const Hop& hop) {
  switch (step) {
    case Step::Resolve:
    case Step::Connect:
    case Step::Tunnel:
      return "connect to " + hop.Peer().authority;
    case Step::Handshake:
      // Names the target even behind a proxy, because TLS runs through the tunnel to it.
      return "TLS handshake with " + hop.target.authority;
    case Step::Plan:
    case Step::Exchange:
      break;
  }
  return "request";
}

std::string TimedOut(std::string_view what, std::chrono::nanoseconds bound) {
  return std::string(what) + " timed out after " + showDuration(bound);
}

std::string ClosedOrCause(const boost::system::error_code& ec) {
  // Pool::readH2 stores this text in h2End, where any non-empty string marks the connection as
  // finished.
  return ec == boost::asio::error::eof ? "the server closed the connection before answering"
                                       : ec.message();
}

}  // namespace lumivane::platform::http
