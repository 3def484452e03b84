/*
 * Builds the text of HTTP/1.1 requests and of a proxy's CONNECT. RequestFields yields the fields
 * that RequestText then places after Host, while credentials for a proxy are added by the text
 * builders themselves and so stay out of the shared fields.
 */
#include "platform/http/wire.h"

#include <boost/beast/core/detail/base64.hpp>

#include "platform/net/host.h"

namespace lumivane::platform::http {

namespace {

std::string basicCredentials(const UrlParts& u) {
  const std::string plain = u.user + ":" + u.password;
  std::string out(boost::beast::detail::base64::encoded_size(plain.size()), '\0');
  // Trims the buffer to the length actually written. User "a" with password "b" encodes "a:b" and
  // gives "Basic YTpi".
  out.resize(boost::beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
  return "Basic " + out;
}

}  // namespace

Fields RequestFields(const std::string& userAgent, const Request& request, const HopRequest& sent,
                     const UrlParts& target) {
  Fields f;
  f.emplace_back("User-Agent", userAgent);
  // Depends on whether this hop sends a body, not on its size, so an empty body still announces 0.
  if (sent.withBody) f.emplace_back("Content-Length", std::to_string(request.body.size()));
  if (!request.contentType.empty()) f.emplace_back("Content-Type", request.contentType);
  if (!sent.referer.empty()) f.emplace_back("Referer", sent.referer);
  if (!target.userinfo.empty()) f.emplace_back("Authorization", basicCredentials(target));
  f.emplace_back("Accept-Encoding", "gzip");
  return f;
}

std::string RequestText(const Hop& hop, const std::string& method, const Fields& fields,
                        std::string_view body) {
  // An https request travels inside the tunnel, where the proxy cannot read it, so it keeps the
  // short path and leaves the proxy's credentials to the CONNECT.
  const bool absolute = hop.proxy && hop.target.scheme == "http";
  std::string out = method + " " + (absolute ? hop.target.Absolute() : hop.target.requestPath) +
                    " HTTP/1.1\r\nHost: " + hop.target.authority + "\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  if (absolute && !hop.proxy->user.empty()) {
    out += "Proxy-Authorization: " + basicCredentials(*hop.proxy) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

std::string ConnectText(const Hop& hop) {
  const std::string hostPort = net::HostPort(hop.target.host, hop.target.port);
  std::string out = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (hop.proxy && !hop.proxy->user.empty()) {
    out += "Proxy-Authorization: " + basicCredentials(*hop.proxy) + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace lumivane::platform::http
