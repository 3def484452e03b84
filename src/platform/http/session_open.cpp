// A new connection for a session: resolve (a name only, never an address
// literal) and connect, within the connect bound; for https through a proxy,
// the proxy's CONNECT, still within that bound; for https, the TLS handshake
// with ALPN within its own bound. Then the session writes its request.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "platform/http/session.h"

namespace lumivane::platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

// The step bound armed here runs on across the asynchronous steps until connected() or tunnelled()
// ends it, so a slow lookup leaves less time for the connect.
void Session::open() {
  step_ = Step::Connect;
  conn_ = core_->pool->Open(hop_->key);
  const UrlParts& peer = hop_->Peer();
  bounds_.ArmStep(core_->options.connectTimeout);
  unsigned port = 0;
  const auto [end, err] =
      std::from_chars(peer.port.data(), peer.port.data() + peer.port.size(), port);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x",
  // while the error code catches empty or overflowing text. The range check keeps the later cast
  // to unsigned short exact: 65536 would wrap to 0.
  if (err != std::errc() || end != peer.port.data() + peer.port.size() || port == 0 ||
      port > 65535) {
    return fail("invalid port \"" + peer.port + "\"");
  }
  if (peer.hostIsIp) {
    error_code ec;
    const auto address = asio::ip::make_address(peer.host, ec);
    if (ec) return failStep(ec.message());
    return connect({Tcp::endpoint(address, static_cast<unsigned short>(port))});
  }
  step_ = Step::Resolve;
  // Bounded by the request and the connect step, which cancel it when they
  // pass.
  lookup_ =
      core_->resolver.Resolve(peer.host, dns::Clock::time_point::max(),
                              [self = shared_from_this(), port](dns::Answer answer) {
                                // The captured self keeps the session alive until the answer
                                // comes; step() skips the body when the request has ended
                                // meanwhile, so a late answer starts no connect.
                                self->step("resolve", [&] {
                                  self->lookup_.reset();
                                  // An empty address list is what counts as failure here, with the
                                  // answer's error as the cause.
                                  if (answer.addresses.empty()) return self->failStep(answer.error);
                                  std::vector<Tcp::endpoint> endpoints;
                                  for (const auto& a : answer.addresses) {
                                    endpoints.emplace_back(a, static_cast<unsigned short>(port));
                                  }
                                  self->connect(endpoints);
                                });
                              });
}

// Tries the endpoints in order until one accepts; connected() sees an error only when none did.
void Session::connect(const std::vector<Tcp::endpoint>& endpoints) {
  step_ = Step::Connect;
  asio::async_connect(conn_->socket, endpoints,
                      [self = shared_from_this()](const error_code& ec, const Tcp::endpoint&) {
                        self->step("connect", [&] { self->connected(ec); });
                      });
}

void Session::connected(const error_code& ec) {
  if (ec) return failStep(ec.message());
  // Socket options are tuning only, so their failure does not end the request.
  error_code ignored;
  Tcp::socket& s = conn_->socket;
  s.set_option(Tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  // One value serves as both the idle time before the first probe and the gap between probes. The
  // kernel reads both in seconds: 30 means a probe after 30 idle seconds, then one every 30 while
  // unanswered.
  const int secs = static_cast<int>(core_->options.keepAlive.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  // Leaves before StepDone() so that the CONNECT exchange still counts against the connect bound.
  // Plain http through a proxy needs no tunnel and goes on to write().
  if (hop_->proxy && hop_->target.scheme == "https") return tunnel();
  bounds_.StepDone();
  if (hop_->target.scheme == "https") return handshake();
  write();
}

// https through a proxy: ask it for a tunnel, then speak TLS inside.
void Session::tunnel() {
  step_ = Step::Tunnel;
  // The text lives in a member because the write only refers to its bytes, which must stay put
  // until the completion runs.
  out_ = ConnectText(*hop_);
  conn_->Write(asio::buffer(out_), [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->step("tunnel", [&] {
      if (ec) return self->failStep(ec.message());
      self->awaitHead();
    });
  });
}

void Session::tunnelled() {
  // Integer division accepts the whole 2xx class: 200 gives 2, while 407 gives 4 and fails with
  // the proxy's status and reason.
  if (head_->Status() / 100 != 2) {
    return failStep("the proxy answered " + std::to_string(head_->Status()) + " " +
                    head_->Reason());
  }
  // A TLS server waits for the client to speak first, so nothing can be due yet. Bytes already
  // read into this buffer would also be missed by the TLS stream, which takes over just the
  // socket.
  if (conn_->in.size() != 0) return failStep("unexpected bytes");
  bounds_.StepDone();
  handshake();
}

void Session::handshake() {
  step_ = Step::Handshake;
  std::string error;
  SecureContext* ctx = core_->TlsContext(error);
  if (ctx == nullptr) return fail(error);
  // The socket moves into the TLS stream, so later traffic must go through conn_->tls. The host
  // passed is the target's even behind a proxy, since the tunnel ends at the target.
  conn_->tls =
      ctx->NewStream(std::move(conn_->socket), hop_->target.host, hop_->target.hostIsIp, error);
  if (!conn_->tls) return fail(error);
  // Armed after the context and stream are made, so that local set-up does not use up the
  // handshake's time.
  bounds_.ArmStep(core_->options.handshakeTimeout);
  conn_->tls->Handshake([self = shared_from_this()](const error_code& ec) {
    self->step("handshake", [&] { self->handshaken(ec); });
  });
}

void Session::handshaken(const error_code& ec) {
  bounds_.StepDone();
  if (ec) return fail(conn_->tls->Failure(ec));
  // With h2 agreed, the HTTP/2 session must exist and be started by the pool before write() runs;
  // otherwise the connection goes to write() without one.
  if (conn_->tls->H2()) {
    conn_->h2 = core_->kit->NewH2();
    if (!conn_->h2->Ok()) return fail("http2: session set-up failed");
    core_->pool->StartH2(conn_);
  }
  write();
}

}  // namespace lumivane::platform::http
