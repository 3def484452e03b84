/*
 * Turns one answer into the next step of a redirect chain, without I/O or state of its own. The
 * session passes in the request it last sent and gets back the one to send next, so a POST that
 * became a GET stays a GET through a later 307.
 */
#include "platform/http/redirect.h"

#include <utility>

namespace lumivane::platform::http {

Redirect FollowRedirect(int status, const std::string& location, const Hop& hop,
                        const HopRequest& sent, int followed) {
  Redirect r;
  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!redirect || location.empty()) return r;
  // Fail stands until the target has parsed and the limit is checked, so the early returns need
  // not set it.
  r.outcome = Redirect::Outcome::Fail;
  std::string cause;
  const auto next = ResolveReference(hop.url, location, cause);
  auto target = next ? ParseUrl(*next, cause) : std::nullopt;
  if (!target) {
    r.url = hop.url;
    r.error = "failed to parse Location header \"" + location + "\": " + cause;
    return r;
  }
  r.url = *next;
  // With `followed` at 9 this is the tenth redirect, and it fails.
  if (followed + 1 >= kMaxRedirects) {
    r.error = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
    return r;
  }
  r.outcome = Redirect::Outcome::Follow;
  r.request = sent;
  // A secure page is not named as the referrer of a plain-text one.
  const bool downgrade = hop.target.scheme == "https" && target->scheme == "http";
  r.request.referer = downgrade ? "" : hop.target.Absolute();
  if (status == 301 || status == 302 || status == 303) {
    if (r.request.method != "GET" && r.request.method != "HEAD") r.request.method = "GET";
    r.request.withBody = false;
  }
  r.target = std::move(*target);
  return r;
}

}  // namespace lumivane::platform::http
