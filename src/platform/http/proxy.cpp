// The proxy choice per request, and URL redaction for log lines.
#include "platform/http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/url_parts.h"
#include "platform/text/ascii.h"

namespace lumivane::platform::http {

namespace {

// An empty variable counts as unset, so HTTP_PROXY="" still lets http_proxy decide. The result is
// an owned string, since a later change of the environment may invalidate getenv's pointer.
std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// An IP address as 16 bytes; IPv4 in its IPv4-mapped IPv6 form, so that
// ::ffff:127.0.0.1 and 127.0.0.1 compare equal.
struct Ip {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

// Accepts bare addresses only: inet_pton rejects brackets, ports and prefix lengths, so callers
// strip those first. Nullopt means the text is treated as a name.
std::optional<Ip> parseIp(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  Ip ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kOne;
}

// True when the first `bits` bits of both addresses agree.
bool samePrefix(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.b[i] & mask) != (b.b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare host/IPv6 address.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close != std::string_view::npos) {
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
      return;
    }
  }
  const auto colon = entry.find(':');
  // Only a single colon separates a port. A second one means a bare IPv6 address such as ::1,
  // which is kept whole as the host.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    return;
  }
  host = entry;
}

// One NO_PROXY entry against the request's host and port. Entries: "*",
// an IP address or CIDR range, or a domain; "example.com" matches the name
// and its subdomains, ".example.com" and "*.example.com" only subdomains; a
// ":port" suffix narrows an entry to that port.
bool entryMatches(std::string_view entry, std::string_view host, const std::optional<Ip>& hostIp,
                  std::string_view port) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = parseIp(entry.substr(0, slash));
    const std::string bitsText(entry.substr(slash + 1));
    char* end = nullptr;
    const long bits = std::strtol(bitsText.c_str(), &end, 10);
    // A malformed range matches nothing rather than failing the request. A host given by name
    // never matches a range, as names are not resolved here.
    if (!net || !hostIp || bitsText.empty() || *end != '\0' || bits < 0) return false;
    const long max = net->v4 ? 32 : 128;
    if (bits > max || net->v4 != hostIp->v4) return false;
    // IPv4 prefixes shift by the 96 bits of the mapped form: /8 compares 104 bits.
    return samePrefix(*net, *hostIp, static_cast<int>(net->v4 ? bits + 96 : bits));
  }
  std::string_view eHost, ePort;
  splitHostPort(entry, eHost, ePort);
  if (!ePort.empty() && ePort != port) return false;
  // Entries such as ":443" name no host; this check also keeps front() below from reading an empty
  // view.
  if (eHost.empty()) return false;
  // Addresses compare as bytes, so different spellings of one IPv6 address match. An address entry
  // is settled here and never tried as a domain suffix.
  if (const auto eIp = parseIp(eHost)) return hostIp && eIp->b == hostIp->b;
  // Dropping the star leaves ".example.com", which the next line handles as a subdomain-only
  // entry.
  if (eHost.starts_with("*.")) eHost.remove_prefix(1);
  if (eHost.front() == '.') return host.ends_with(eHost);
  // The character before the suffix must be a dot: "example.com" matches "a.example.com" but not
  // "badexample.com".
  return host == eHost || (host.size() > eHost.size() && host.ends_with(eHost) &&
                           host[host.size() - eHost.size() - 1] == '.');
}

bool bypassed(std::string_view noProxy, std::string_view host, std::string_view port) {
  const std::optional<Ip> hostIp = parseIp(host);
  // The entries are lowered to compare with a host that is already lower case. `list` must outlive
  // the views cut from it.
  const std::string list = AsciiLower(noProxy);
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = TrimBlanks(rest.substr(0, comma));
    // The last entry has no comma. Without this case npos + 1 would wrap to 0 and the loop would
    // see the same entry forever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, host, hostIp, port)) return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{envFirst("HTTP_PROXY", "http_proxy"), envFirst("HTTPS_PROXY", "https_proxy"),
                  envFirst("NO_PROXY", "no_proxy")};
}

ProxyChoice ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                        std::string_view port) {
  const std::string& value = scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (value.empty()) return {};
  // The direct cases come before the proxy value is parsed, so an unusable value does not fail
  // requests that would bypass it.
  if (host == "localhost") return {};
  if (const auto ip = parseIp(host); ip && isLoopback(*ip)) return {};
  if (bypassed(env.noProxy, host, port)) return {};

  // A value without a scheme names an HTTP proxy ("proxy.local:3128").
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  std::string cause;
  const auto url = ParseUrl(text, cause);
  if (!url) return {"", "invalid proxy address \"" + RedactUrl(value) + "\": " + cause};
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5" &&
      url->scheme != "socks5h") {
    return {"", "proxyconnect: unsupported proxy scheme \"" + url->scheme + "\""};
  }
  if (url->host.empty()) {
    return {"", "invalid proxy address \"" + RedactUrl(value) + "\": no host"};
  }
  // Rebuilt from its parts, so a path or query in the variable is dropped and the result ends in a
  // single "/".
  return {url->scheme + "://" + url->userinfo + (url->userinfo.empty() ? "" : "@") +
              url->authority + "/",
          ""};
}

std::string RedactUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return url;
  const auto authorityStart = schemeEnd + 3;
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const auto at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
  if (at == std::string::npos || at < authorityStart) return url;
  const auto colon = url.find(':', authorityStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace lumivane::platform::http
