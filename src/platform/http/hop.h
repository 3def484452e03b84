// Module-internal: one hop of a request, the request's own URL or a
// redirect's. Where it goes (the URL taken apart, the proxy on the way, the
// pool's key for the two) is planned once per URL; what it sends (the
// method, the body or not, the Referer) is shaped by the redirects before it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/http/http_client.h"
#include "platform/http/url_parts.h"

namespace lumivane::platform::http {

struct Hop {
  std::string url;
  UrlParts target;
  std::optional<UrlParts> proxy;
  std::string key;  // scheme, host, port and proxy: who may share a pooled connection

  // Whom the connection is made to: the proxy, when there is one.
  const UrlParts& Peer() const { return proxy ? *proxy : target; }
};

// Plans the hop to `url`, taken apart as `target`: null, with `error` set,
// when the scheme or the proxy are unusable.
std::shared_ptr<const Hop> PlanHop(const ProxyEnv& proxies, std::string url, UrlParts target,
                                   std::string& error);

struct HopRequest {
  std::string method;     // the request's own, or GET after a 301, 302 or 303
  bool withBody = false;  // the body goes out on this hop
  std::string referer;    // empty: none
};

// The first hop sends the caller's method, and the body unless that is GET
// or HEAD.
HopRequest FirstHopRequest(const Request& request);

}  // namespace lumivane::platform::http
