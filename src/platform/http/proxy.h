// Module-internal: which proxy one request goes through, by the proxy
// variables of the environment (ProxyEnv).
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http_client.h"

namespace lumivane::platform::http {

struct ProxyChoice {
  std::string proxy;  // normalised proxy URL; empty: connect directly
  std::string error;  // set when the proxy variable cannot be used
};

// The choice for a request to scheme://host:port ("http"/"https"; `host`
// lower case, an IPv6 address without brackets; `port` never empty).
// Loopback addresses and "localhost" always go direct.
ProxyChoice ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                        std::string_view port);

}  // namespace lumivane::platform::http
