// Module-internal: the client side of TLS. The context is made on the first
// https request, so a process that never uses https never initialises
// OpenSSL.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace lumivane::platform::http {

// A client context: the system's trusted roots (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply), peers verified, no client
// certificate, ALPN offering h2 then http/1.1.
std::unique_ptr<boost::asio::ssl::context> NewTlsContext(std::string& error);

// Prepares a stream for a handshake with `host`: SNI for names, and the
// certificate checked against the name or IP address.
bool PrepareTls(SSL* ssl, const std::string& host, bool hostIsIp, std::string& error);

// What a failed handshake means, for a person: the verification result when
// the certificate was refused, else the TLS error.
std::string TlsFailure(SSL* ssl, const boost::system::error_code& ec);

// True when the peer chose h2 during the handshake.
bool NegotiatedH2(SSL* ssl);

}  // namespace lumivane::platform::http
