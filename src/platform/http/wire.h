// Module-internal: the bytes of the client's requests, the counterpart of
// the listener's answers: an HTTP/1.1 request, the header fields it shares
// with an HTTP/2 one, and a proxy's CONNECT. Pure functions of their
// arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/hop.h"
#include "platform/http/http_client.h"

namespace lumivane::platform::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields after Host, in the order they go out: User-Agent,
// Content-Length when the body goes, Content-Type, Referer, Authorization
// from the target's user information (which belongs to that URL only: a
// follow-up to a URL without it carries none), Accept-Encoding.
Fields RequestFields(const std::string& userAgent, const Request& request, const HopRequest& sent,
                     const UrlParts& target);

// The request line, Host, `fields` and `body`. Through a proxy a plain-text
// request names the whole URL and carries the proxy's credentials.
std::string RequestText(const Hop& hop, const std::string& method, const Fields& fields,
                        std::string_view body);

// A proxy's CONNECT for a tunnel to the hop's target.
std::string ConnectText(const Hop& hop);

}  // namespace lumivane::platform::http
