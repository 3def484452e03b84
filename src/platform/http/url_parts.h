// Module-internal: what the client needs of a URL, taken apart once with
// Boost.URL. The path and query stay exactly as written, so the request goes
// to the URL as configured.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivane::platform::http {

// A URL's parts as a request, a proxy or a redirect uses them.
struct UrlParts {
  std::string scheme;       // lower case
  std::string host;         // lower case; an IPv6 address without brackets
  bool hostIsIp = false;    // an IPv4 or IPv6 literal
  std::string port;         // as written, else the scheme's default ("" for unknown schemes)
  std::string authority;    // host[:port] as written, without user information: the Host field
  std::string origin;       // scheme://authority
  std::string requestPath;  // path and query as written; "/" when the path is empty
  std::string userinfo;     // user information as written
  std::string user;         // ... and its parts, percent-decoded (for a proxy's credentials)
  std::string password;
  // The URL without user information and fragment: a proxy's absolute-form
  // target, and the Referer of a follow-up.
  std::string Absolute() const { return origin + requestPath; }
};

// Takes `url` apart; on failure returns nothing and sets `cause`.
std::optional<UrlParts> ParseUrl(std::string_view url, std::string& cause);

// Resolves a Location value against the URL it came from; on failure
// returns nothing and sets `cause`.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference,
                                            std::string& cause);

}  // namespace lumivane::platform::http
