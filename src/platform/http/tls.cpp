/*
 * Sets up OpenSSL for client connections and explains how a handshake went. A context from
 * NewTlsContext carries the settings shared by its streams, PrepareTls adds what depends on the
 * host and must run before the handshake, and TlsFailure and NegotiatedH2 read the outcome from
 * the same SSL object afterwards.
 */
#include "platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

// Boost.Asio's SSL layer compiled here, so only the HTTP client links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>

namespace lumivane::platform::http {

namespace ssl = boost::asio::ssl;

namespace {
// ALPN wire form: length-prefixed protocol names, preferred first.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
}  // namespace

std::unique_ptr<ssl::context> NewTlsContext(std::string& error) {
  boost::system::error_code ec;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  // Ruling out everything up to TLS 1.1 leaves 1.2 and later. Each following call is skipped once
  // ec is set, so the message names the first failure.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) {
    error = "TLS set-up failed: " + ec.message();
    return nullptr;
  }
  // Unlike most OpenSSL calls, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn) != 0) {
    error = "TLS set-up failed: ALPN";
    return nullptr;
  }
  return ctx;
}

bool PrepareTls(SSL* ssl, const std::string& host, bool hostIsIp, std::string& error) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = 0;
  if (hostIsIp) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // SNI carries host names only, so the address branch sends none.
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) &&
         SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  if (!ok) error = "TLS set-up failed for host \"" + host + "\"";
  return ok != 0;
}

std::string TlsFailure(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  // Checked first because a refused certificate also surfaces as a general SSL error, whose text
  // would hide the reason.
  if (verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") +
           X509_verify_cert_error_string(verify);
  }
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("tls: handshake failed: ") + (reason ? reason : ec.message().c_str());
  }
  return "tls: handshake failed: " + ec.message();
}

bool NegotiatedH2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &proto, &length);
  // Without an agreed protocol the length is 0, so the null pointer is never compared.
  return length == 2 && std::memcmp(proto, "h2", 2) == 0;
}

}  // namespace lumivane::platform::http
