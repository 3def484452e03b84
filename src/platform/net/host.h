// Host texts as a configuration or a URL gives them: a name, an IPv4
// literal, or an IPv6 literal with or without the brackets a URL needs. Here
// they are told apart and written as host:port, so that every URL, listen
// address and log line brackets an IPv6 literal the same way.
#pragma once

#include <string>
#include <string_view>

namespace lumivane::platform::net {

// The host without the brackets around it ("[::1]" -> "::1"); any other text
// as it is.
std::string_view Unbracketed(std::string_view host);

// Whether the host, brackets or not, is an IPv6 literal ("::1", "[fe80::1]",
// "fe80::1%eth0").
bool IsIpv6Literal(std::string_view host);

// host:port as a URL's authority writes it: an IPv6 literal in brackets
// ("[::1]:8081"), already bracketed or not; a name or IPv4 literal as it is,
// and so is anything else, an empty host included (":8081").
std::string HostPort(std::string_view host, std::string_view port);

}  // namespace lumivane::platform::net
