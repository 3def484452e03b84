/*
 * Provides the client side of TLS, on OpenSSL through Asio. NewTlsContext sets up one Context with
 * OpenSSL's default trust store, peer verification and ALPN. Its NewStream wraps a connected
 * socket in a Stream and ties it to the expected host. The caller then runs Handshake, asks H2
 * which protocol was agreed, and goes on with ReadSome and Write; Failure puts a failed handshake
 * into words.
 */
#include "platform/secure/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <utility>

#ifdef BOOST_ASIO_SEPARATE_COMPILATION
// The static flavour compiles Asio once for the whole binary; its SSL layer
// is compiled here, with the one user of OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
#endif

namespace lumivane::platform::secure {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Tcp = asio::ip::tcp;

namespace {

// ALPN wire form: length-prefixed protocol names, preferred first.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool prepare(SSL* ssl, const std::string& host, bool hostIsIp, std::string& error) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = 0;
  if (hostIsIp) {
    // Matched against the certificate's IP entries. No server name is sent, since SNI carries host
    // names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) &&
         SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  if (!ok) error = "TLS set-up failed for host \"" + host + "\"";
  return ok != 0;
}

class Stream final : public http::SecureStream {
 public:
  Stream(Tcp::socket socket, ssl::context& ctx, const error_code& closed)
      : stream_(std::move(socket), ctx), closed_(closed) {}

  SSL* Native() { return stream_.native_handle(); }

  void Handshake(HandshakeDone done) override {
    stream_.async_handshake(ssl::stream_base::client, std::move(done));
  }

  void ReadSome(asio::mutable_buffer space, IoDone done) override {
    // The handler has its own copy of closed_, so it does not reach back into this Stream.
    stream_.async_read_some(
        space, [done = std::move(done), closed = closed_](const error_code& ec, std::size_t n) {
          done(ended(ec) ? closed : ec, n);
        });
  }

  void Write(asio::const_buffer bytes, IoDone done) override {
    // async_write goes on until all bytes are written or an error occurs. The caller keeps the
    // buffer alive until done runs and starts no other write before that.
    asio::async_write(stream_, bytes, std::move(done));
  }

  std::string Failure(const error_code& ec) override {
    SSL* ssl = stream_.native_handle();
    // Asked first because it gives the precise cause, such as an expired certificate or a wrong
    // host name, where the handshake's code says only that verification failed.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return std::string("tls: failed to verify certificate: ") +
             X509_verify_cert_error_string(verify);
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      // OpenSSL gives null for a code it has no text for; the message of ec then stands in.
      return std::string("tls: handshake failed: ") + (reason ? reason : ec.message().c_str());
    }
    return "tls: handshake failed: " + ec.message();
  }

  bool H2() override {
    const unsigned char* proto = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &length);
    // When the server chose no protocol, length is 0 and proto is not read.
    return length == 2 && std::memcmp(proto, "h2", 2) == 0;
  }

  Tcp::socket& Lowest() override { return stream_.next_layer(); }

 private:
  // The peer ended the stream: a close, with or without close_notify. The
  // reader learns it by the main program's own code (secure.h).
  static bool ended(const error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
  }

  ssl::stream<Tcp::socket> stream_;
  const error_code closed_;
};

class Context final : public http::SecureContext {
 public:
  Context(std::unique_ptr<ssl::context> ctx, const error_code& closed)
      : ctx_(std::move(ctx)), closed_(closed) {}

  std::unique_ptr<http::SecureStream> NewStream(Tcp::socket socket, const std::string& host,
                                                bool hostIsIp, std::string& error) override {
    auto stream = std::make_unique<Stream>(std::move(socket), *ctx_, closed_);
    // Must come before the handshake, which uses the host name and the checks set here. On failure
    // the stream goes, and the socket moved into it is closed.
    if (!prepare(stream->Native(), host, hostIsIp, error)) return nullptr;
    return stream;
  }

 private:
  std::unique_ptr<ssl::context> ctx_;
  const error_code closed_;
};

}  // namespace

std::unique_ptr<http::SecureContext> NewTlsContext(const http::SecureHost& host,
                                                   std::string& error) {
  error_code ec;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error.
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
  return std::make_unique<Context>(std::move(ctx), host.closed);
}

}  // namespace lumivane::platform::secure
