/*
 * Splits absolute URLs into the pieces a request needs and turns relative references into absolute
 * URLs. Both functions report failure through an empty optional and a cause, and the text
 * ResolveReference returns can be fed to ParseUrl for the next hop.
 */
#include "platform/http/url_parts.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
// Boost.URL compiled here, into this module, rather than linked as one more
// shared library.
#include <boost/url/src.hpp>

#include "platform/text/ascii.h"

namespace lumivane::platform::http {

namespace urls = boost::urls;

std::optional<UrlParts> ParseUrl(std::string_view url, std::string& cause) {
  const auto parsed = urls::parse_uri(url);
  if (!parsed) {
    cause = "invalid URL (" + parsed.error().message() + ")";
    return std::nullopt;
  }
  const urls::url_view u = *parsed;
  UrlParts t;
  t.scheme = AsciiLower(u.scheme());
  // A URL without a host still parses, leaving host empty, so a caller that needs one must check.
  if (u.has_authority() && !u.encoded_host().empty()) {
    switch (u.host_type()) {
      case urls::host_type::ipv4:
      case urls::host_type::ipv6:
        t.hostIsIp = true;
        t.host = AsciiLower(u.encoded_host_address());
        break;
      case urls::host_type::ipvfuture:
        cause = "invalid URL (unsupported address form)";
        return std::nullopt;
      default:
        t.host = AsciiLower(u.host());
        break;
    }
  }
  if (u.has_port() && !u.port().empty()) {
    t.port = u.port();
  } else if (t.scheme == "http") {
    t.port = "80";
  } else if (t.scheme == "https") {
    t.port = "443";
  }
  t.authority = u.encoded_host_and_port();
  if (t.authority.ends_with(':')) t.authority.pop_back();  // "host:" names no port
  t.origin = t.scheme + "://" + t.authority;
  t.requestPath = u.encoded_path();
  if (t.requestPath.empty()) t.requestPath = "/";
  // Tests for the presence of a query, not its content, so "/a?" keeps its question mark.
  if (u.has_query()) {
    t.requestPath += '?';
    t.requestPath += u.encoded_query();
  }
  if (u.has_userinfo()) {
    t.userinfo = u.encoded_userinfo();
    t.user = u.user();
    t.password = u.password();
  }
  return t;
}

std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference,
                                            std::string& cause) {
  const auto b = urls::parse_uri(base);
  const auto r = urls::parse_uri_reference(reference);
  if (!b || !r) {
    // When both fail to parse, the base's error is the one reported.
    cause = "invalid URL (" + (b ? r.error() : b.error()).message() + ")";
    return std::nullopt;
  }
  urls::url out;
  const auto resolved = urls::resolve(*b, *r, out);
  if (!resolved) {
    cause = "invalid URL (" + resolved.error().message() + ")";
    return std::nullopt;
  }
  return std::string(out.buffer());
}

}  // namespace lumivane::platform::http
