/*
 * Tells IPv6 literals from other hosts by parsing them, and brackets only those when a port is
 * joined on.
 */
#include "platform/net/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace lumivane::platform::net {

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsIpv6Literal(std::string_view host) {
  // A link-local address may carry its zone: "fe80::1%eth0".
  const std::string_view bare = Unbracketed(host);
  // inet_pton takes no zone and needs a terminated string. Without a '%', find gives npos and the
  // whole text is kept.
  const std::string text(bare.substr(0, bare.find('%')));
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::string HostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (IsIpv6Literal(host)) {
    // Unbracketed first, or "[::1]" would become "[[::1]]".
    out.append("[").append(Unbracketed(host)).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace lumivane::platform::net
