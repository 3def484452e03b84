/*
 * Turns a parsed URL and the proxy settings into a route that is const once returned, and derives
 * what the first request on it sends. Each refusal sets the error and returns null before any hop
 * is handed out.
 */
#include "platform/http/hop.h"

#include <utility>

#include "platform/http/proxy.h"
#include "platform/net/host.h"

namespace lumivane::platform::http {

std::shared_ptr<const Hop> PlanHop(const ProxyEnv& proxies, std::string url, UrlParts target,
                                   std::string& error) {
  if (target.scheme != "http" && target.scheme != "https") {
    error = "unsupported protocol scheme \"" + target.scheme + "\"";
    return nullptr;
  }
  const ProxyChoice choice = ChooseProxy(proxies, target.scheme, target.host, target.port);
  if (!choice.error.empty()) {
    error = choice.error;
    return nullptr;
  }
  auto hop = std::make_shared<Hop>();
  // No proxy chosen leaves the optional unset, so Peer() falls back to the target and the key ends
  // in a bare "|".
  if (!choice.proxy.empty()) {
    std::string cause;
    hop->proxy = ParseUrl(choice.proxy, cause);
    if (!hop->proxy) {
      error = "invalid proxy address: " + cause;
      return nullptr;
    }
    // This is the scheme spoken to the proxy itself; an https target may still go through an http
    // proxy.
    if (hop->proxy->scheme != "http") {
      error = "proxyconnect: unsupported proxy scheme \"" + hop->proxy->scheme + "\"";
      return nullptr;
    }
  }
  // Brackets keep an IPv6 host apart from its port: [::1]:8080 is not
  // [::1:80]:80.
  hop->key = target.scheme + "://" + net::HostPort(target.host, target.port) + "|" +
             (hop->proxy ? hop->proxy->origin : std::string());
  hop->url = std::move(url);
  // The target is moved only now because the key above reads its scheme, host and port.
  hop->target = std::move(target);
  return hop;
}

HopRequest FirstHopRequest(const Request& request) {
  return HopRequest{request.method, request.method != "GET" && request.method != "HEAD", ""};
}

}  // namespace lumivane::platform::http
