// The client on Boost.Beast's and Boost.Asio's event loop.
//
// One strand owns everything: the pool of idle connections and each request
// in flight (an Exchange), so nothing here takes a lock. A request walks
// these steps, each bounded by a timer, and the whole walk by the request's
// own bound: pick a pooled connection or resolve and connect (30 s), tunnel
// through a proxy's CONNECT for https, the TLS handshake (10 s) with ALPN,
// then write the request once and read the head of the answer.
//
// A request is written at most once. A pooled connection is checked just
// before use: if the peer has closed it (or sent bytes nobody asked for), it
// is dropped and a new one opened, since nothing has been sent on it yet.
// Once the first byte of a request is on its way, any failure ends the
// request with an error; it is never sent again.
//
// The body of an answer is never read: an answer that announces one leaves
// its connection closed rather than pooled. Redirects are followed here, so
// that the method, body, Content-Type and Referer of each follow-up are ours.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/asio/context.h"
#include "platform/http/h2.h"
#include "platform/http/http_client.h"
#include "platform/http/response.h"
#include "platform/http/target.h"
#include "platform/http/tls.h"

namespace lumivane::platform::http {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

constexpr int kMaxRedirects = 10;  // the tenth redirect response is an error
constexpr std::size_t kReadChunk = 4096;

// "30s", "10s", "200ms": a bound as a person reads it.
std::string showDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d >= 1s && d % 1s == 0ns) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d >= 1ms && d % 1ms == 0ns) {
    return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  }
  return std::to_string(d.count()) + "ns";
}

// The method as transport errors name it: "Put", "Post".
std::string errorMethod(const std::string& method) {
  std::string m = Lower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

std::string basicCredentials(const Target& t) {
  const std::string plain = t.user + ":" + t.password;
  std::string out(boost::beast::detail::base64::encoded_size(plain.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
  return "Basic " + out;
}

// One connection: plain TCP, or TLS over it once the handshake begins.
struct Connection {
  explicit Connection(const Strand& strand) : socket(strand), idleTimer(strand) {}

  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& handler) {
    if (tls) {
      asio::async_write(*tls, buffers, std::forward<Handler>(handler));
    } else {
      asio::async_write(socket, buffers, std::forward<Handler>(handler));
    }
  }
  template <class Handler>
  void readSome(Handler&& handler) {
    auto space = in.prepare(kReadChunk);
    if (tls) {
      tls->async_read_some(space, std::forward<Handler>(handler));
    } else {
      socket.async_read_some(space, std::forward<Handler>(handler));
    }
  }

  void close() {
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  // Whether the peer has closed the idle connection or sent something
  // nobody asked for; asks the socket without waiting. An HTTP/2 peer may
  // send frames (PING, SETTINGS) at any time, so for it only the close counts.
  bool stillUsable() {
    if (!lowest().is_open()) return false;
    char byte;
    const ssize_t n = ::recv(lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return n > 0 && h2 != nullptr;
  }

  tcp::socket socket;                             // until TLS takes it over
  std::unique_ptr<ssl::stream<tcp::socket>> tls;  // owns the socket from the handshake on
  std::unique_ptr<H2Session> h2;                  // when ALPN chose h2
  boost::beast::flat_buffer in;
  asio::steady_timer idleTimer;
  unsigned idleTurn = 0;  // tells a stale idle timer from the current one
  std::string key;
};

// What the exchanges share: options, the pool, the TLS context.
struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, ClientOptions o)
      : strand(asio::make_strand(std::move(ex))), options(std::move(o)) {}

  Strand strand;
  const ClientOptions options;
  std::unique_ptr<ssl::context> tls;  // made on the first https request
  std::string tlsError;
  std::vector<std::shared_ptr<Connection>> idle;  // oldest first
  bool closed = false;

  ssl::context* tlsContext(std::string& error) {
    if (!tls && tlsError.empty()) tls = NewTlsContext(tlsError);
    error = tlsError;
    return tls.get();
  }

  // A pooled connection for `key` that is still usable, or null. Dead ones
  // met on the way are closed.
  std::shared_ptr<Connection> take(const std::string& key) {
    for (auto it = idle.rbegin(); it != idle.rend();) {
      if ((*it)->key != key) {
        ++it;
        continue;
      }
      std::shared_ptr<Connection> c = *it;
      it = decltype(it)(idle.erase(std::next(it).base()));
      ++c->idleTurn;
      c->idleTimer.cancel();
      if (c->stillUsable()) return c;
      c->close();
    }
    return nullptr;
  }

  void putBack(std::shared_ptr<Connection> c) {
    std::size_t sameKey = 0;
    for (const auto& i : idle) sameKey += i->key == c->key ? 1 : 0;
    if (closed || sameKey >= options.maxIdlePerHost || options.maxIdle == 0) {
      c->close();
      return;
    }
    const unsigned turn = ++c->idleTurn;
    c->idleTimer.expires_after(options.idleTimeout);
    c->idleTimer.async_wait([weak = weak_from_this(), c, turn](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || c->idleTurn != turn) return;
      self->drop(c.get());
    });
    idle.push_back(std::move(c));
    while (idle.size() > options.maxIdle) {
      idle.front()->close();
      ++idle.front()->idleTurn;
      idle.front()->idleTimer.cancel();
      idle.erase(idle.begin());
    }
  }

  void drop(Connection* c) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->get() == c) {
        c->close();
        idle.erase(it);
        return;
      }
    }
  }

  void closeAll() {
    closed = true;
    for (auto& c : idle) {
      ++c->idleTurn;
      c->idleTimer.cancel();
      c->close();
    }
    idle.clear();
  }
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Core> core, Request request, Handler done)
      : core_(std::move(core)),
        request_(std::move(request)),
        done_(std::move(done)),
        deadline_(core_->strand),
        phase_(core_->strand),
        resolver_(core_->strand) {}

  // On the strand.
  void Start() {
    urlText_ = request_.url;
    method_ = request_.method;
    withBody_ = method_ != "GET" && method_ != "HEAD";
    errorPrefix_ = errorMethod(method_) + " ";
    std::string cause;
    auto target = ParseTarget(urlText_, cause);
    if (!target) {
      return finish(
          Result{Result::Outcome::BadUrl, 0, "parse \"" + RedactUrl(urlText_) + "\": " + cause});
    }
    target_ = std::move(*target);
    if (request_.timeout.count() > 0) {
      deadline_.expires_after(request_.timeout);
      deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->fail("request timed out after " + showDuration(self->request_.timeout));
      });
    }
    hop();
  }

 private:
  // --- one hop of the redirect chain ------------------------------------

  void hop() {
    if (target_.scheme != "http" && target_.scheme != "https") {
      return fail("unsupported protocol scheme \"" + target_.scheme + "\"");
    }
    const ProxyEnv& env = core_->options.proxies;
    const ProxyChoice choice = ChooseProxy(env, target_.scheme, target_.host, target_.port);
    if (!choice.error.empty()) return fail(choice.error);
    proxy_.reset();
    if (!choice.proxy.empty()) {
      std::string cause;
      proxy_ = ParseTarget(choice.proxy, cause);
      if (!proxy_) return fail("invalid proxy address: " + cause);
      if (proxy_->scheme != "http") {
        return fail("proxyconnect: unsupported proxy scheme \"" + proxy_->scheme + "\"");
      }
    }
    const std::string key = target_.scheme + "://" + target_.host + ":" + target_.port + "|" +
                            (proxy_ ? proxy_->origin : std::string());
    conn_ = core_->take(key);
    if (conn_) return send();
    conn_ = std::make_shared<Connection>(core_->strand);
    conn_->key = key;
    connect();
  }

  // --- connecting ---------------------------------------------------------

  void armPhase(std::chrono::nanoseconds bound, std::string what) {
    const unsigned turn = ++phaseTurn_;
    phase_.expires_after(bound);
    phase_.async_wait(
        [self = shared_from_this(), turn, what = std::move(what), bound](const error_code& ec) {
          if (ec || turn != self->phaseTurn_) return;
          self->fail(what + " timed out after " + showDuration(bound));
        });
  }
  void endPhase() {
    ++phaseTurn_;
    phase_.cancel();
  }

  void connect() {
    const Target& peer = proxy_ ? *proxy_ : target_;
    peerName_ = peer.authority;
    armPhase(core_->options.connectTimeout, "connect to " + peerName_);
    unsigned port = 0;
    const auto [end, err] =
        std::from_chars(peer.port.data(), peer.port.data() + peer.port.size(), port);
    if (err != std::errc() || end != peer.port.data() + peer.port.size() || port == 0 ||
        port > 65535) {
      return fail("invalid port \"" + peer.port + "\"");
    }
    if (peer.hostIsIp) {
      error_code ec;
      const auto address = asio::ip::make_address(peer.host, ec);
      if (ec) return fail("connect to " + peerName_ + ": " + ec.message());
      const std::vector<tcp::endpoint> endpoints{
          tcp::endpoint(address, static_cast<unsigned short>(port))};
      return connectTo(endpoints);
    }
    resolver_.async_resolve(peer.host, peer.port,
                            [self = shared_from_this(), host = peer.host](
                                const error_code& ec, tcp::resolver::results_type results) {
                              if (self->finished_) return;
                              if (ec) return self->fail("lookup " + host + ": " + ec.message());
                              self->connectTo(results);
                            });
  }

  template <class Endpoints>
  void connectTo(const Endpoints& endpoints) {
    asio::async_connect(conn_->socket, endpoints,
                        [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
                          self->onConnected(ec);
                        });
  }

  void onConnected(const error_code& ec) {
    if (finished_) return;
    if (ec) return fail("connect to " + peerName_ + ": " + ec.message());
    error_code ignored;
    tcp::socket& s = conn_->socket;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    const int secs = static_cast<int>(core_->options.keepAlive.count());
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    if (proxy_ && target_.scheme == "https") return tunnel();
    endPhase();
    if (target_.scheme == "https") return handshake();
    send();
  }

  // https through a proxy: ask it for a tunnel, then speak TLS inside.
  void tunnel() {
    out_ = "CONNECT " + target_.host + ":" + target_.port + " HTTP/1.1\r\nHost: " + target_.host +
           ":" + target_.port + "\r\n";
    if (target_.hostIsIp && target_.host.find(':') != std::string::npos) {
      const std::string hp = "[" + target_.host + "]:" + target_.port;
      out_ = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
    }
    if (!proxy_->user.empty()) out_ += "Proxy-Authorization: " + basicCredentials(*proxy_) + "\r\n";
    out_ += "\r\n";
    conn_->write(asio::buffer(out_),
                 [self = shared_from_this()](const error_code& ec, std::size_t) {
                   if (self->finished_) return;
                   if (ec)
                     return self->fail("proxyconnect " + self->peerName_ + ": " + ec.message());
                   self->head_.emplace(true);
                   self->readHead(true);
                 });
  }

  void onTunnel() {
    if (head_->status() / 100 != 2) {
      return fail("proxyconnect " + peerName_ + ": the proxy answered " +
                  std::to_string(head_->status()) + " " + head_->reason());
    }
    if (conn_->in.size() != 0) return fail("proxyconnect " + peerName_ + ": unexpected bytes");
    endPhase();
    handshake();
  }

  void handshake() {
    std::string error;
    ssl::context* ctx = core_->tlsContext(error);
    if (ctx == nullptr) return fail(error);
    conn_->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(conn_->socket), *ctx);
    if (!PrepareTls(conn_->tls->native_handle(), target_.host, target_.hostIsIp, error)) {
      return fail(error);
    }
    armPhase(core_->options.handshakeTimeout, "TLS handshake with " + target_.authority);
    conn_->tls->async_handshake(
        ssl::stream_base::client, [self = shared_from_this()](const error_code& ec) {
          if (self->finished_) return;
          self->endPhase();
          if (ec) {
            return self->fail(TlsFailure(self->conn_->tls->native_handle(), ec));
          }
          if (NegotiatedH2(self->conn_->tls->native_handle())) {
            self->conn_->h2 = std::make_unique<H2Session>();
            if (!self->conn_->h2->ok()) {
              return self->fail("http2: session set-up failed");
            }
          }
          self->send();
        });
  }

  // --- the request --------------------------------------------------------

  std::vector<std::pair<std::string, std::string>> fields() const {
    std::vector<std::pair<std::string, std::string>> f;
    f.emplace_back("User-Agent", core_->options.userAgent);
    if (withBody_) f.emplace_back("Content-Length", std::to_string(request_.body.size()));
    if (!request_.contentType.empty()) f.emplace_back("Content-Type", request_.contentType);
    if (!referer_.empty()) f.emplace_back("Referer", referer_);
    f.emplace_back("Accept-Encoding", "gzip");
    return f;
  }

  void send() {
    if (conn_->h2) return sendH2();
    // Through a proxy a plain-text request names the whole URL.
    const bool absolute = proxy_ && target_.scheme == "http";
    out_ = method_ + " " + (absolute ? target_.Absolute() : target_.requestPath) +
           " HTTP/1.1\r\nHost: " + target_.authority + "\r\n";
    for (const auto& [name, value] : fields()) out_ += name + ": " + value + "\r\n";
    if (absolute && !proxy_->user.empty()) {
      out_ += "Proxy-Authorization: " + basicCredentials(*proxy_) + "\r\n";
    }
    out_ += "\r\n";
    if (withBody_) out_ += request_.body;
    conn_->write(asio::buffer(out_),
                 [self = shared_from_this()](const error_code& ec, std::size_t) {
                   if (self->finished_) return;
                   if (ec) return self->fail(ec.message());
                   self->head_.emplace(false);
                   self->readHead(false);
                 });
  }

  void readHead(bool forTunnel) {
    // Bytes already buffered (an answer that came with the previous read).
    if (conn_->in.size() > 0 && consumeHead(forTunnel)) return;
    conn_->readSome([self = shared_from_this(), forTunnel](const error_code& ec, std::size_t n) {
      if (self->finished_) return;
      if (ec) {
        const std::string cause = ec == asio::error::eof || ec == ssl::error::stream_truncated
                                      ? "the server closed the connection before answering"
                                      : ec.message();
        return self->fail(forTunnel ? "proxyconnect " + self->peerName_ + ": " + cause : cause);
      }
      self->conn_->in.commit(n);
      if (!self->consumeHead(forTunnel)) self->readHead(forTunnel);
    });
  }

  // Feeds the buffered bytes to the head reader; true when it is settled.
  bool consumeHead(bool forTunnel) {
    const auto data = conn_->in.data();
    const std::size_t used =
        head_->Feed(std::string_view(static_cast<const char*>(data.data()), data.size()));
    conn_->in.consume(used);
    switch (head_->state()) {
      case ResponseHead::State::NeedMore:
        if (conn_->in.size() >= ResponseHead::kLimit) {
          fail("response header too large");
          return true;
        }
        return false;
      case ResponseHead::State::Failed:
        fail(forTunnel ? "proxyconnect " + peerName_ + ": " + head_->error() : head_->error());
        return true;
      case ResponseHead::State::Done:
        if (forTunnel) {
          onTunnel();
        } else {
          // Bytes behind a head without a body belong to nobody: no reuse.
          const bool reuse = head_->keepAlive() && !head_->bodyFollows() && conn_->in.size() == 0;
          answered(head_->status(), head_->location(), reuse);
        }
        return true;
    }
    return true;
  }

  // --- HTTP/2 ---------------------------------------------------------------

  void sendH2() {
    std::string error;
    std::string body = withBody_ ? request_.body : std::string();
    if (!conn_->h2->Submit(method_, target_.scheme, target_.authority, target_.requestPath,
                           fields(), std::move(body), error)) {
      return fail(error);
    }
    flushH2();
  }

  // Writes what the session has to say, then reads until the answer's head.
  void flushH2() {
    std::string error;
    out_.clear();
    if (!conn_->h2->Output(out_, error)) return fail(error);
    if (out_.empty()) return readH2();
    conn_->write(asio::buffer(out_),
                 [self = shared_from_this()](const error_code& ec, std::size_t) {
                   if (self->finished_) return;
                   if (ec) return self->fail(ec.message());
                   self->readH2();
                 });
  }

  void readH2() {
    H2Session& h2 = *conn_->h2;
    if (h2.answered()) {
      return answered(h2.status(), h2.location(), !h2.bodyFollows() && h2.reusable());
    }
    if (h2.failed()) return fail(h2.failure());
    conn_->readSome([self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (self->finished_) return;
      if (ec) {
        return self->fail(ec == asio::error::eof || ec == ssl::error::stream_truncated
                              ? "the server closed the connection before answering"
                              : ec.message());
      }
      self->conn_->in.commit(n);
      const auto data = self->conn_->in.data();
      std::string error;
      const bool ok = self->conn_->h2->Receive(static_cast<const unsigned char*>(data.data()),
                                               data.size(), error);
      self->conn_->in.consume(data.size());
      if (!ok) return self->fail(error);
      self->flushH2();
    });
  }

  // --- the answer -----------------------------------------------------------

  void answered(int status, const std::string& location, bool reuse) {
    if (reuse) {
      core_->putBack(std::move(conn_));
    } else {
      conn_->close();
    }
    conn_.reset();
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || location.empty()) {
      return finish(Result{Result::Outcome::Response, status, ""});
    }
    std::string cause;
    const auto next = ResolveReference(urlText_, location, cause);
    if (!next) return fail("failed to parse Location header \"" + location + "\": " + cause);
    auto nextTarget = ParseTarget(*next, cause);
    if (!nextTarget) return fail("failed to parse Location header \"" + location + "\": " + cause);
    if (++redirects_ >= kMaxRedirects) {
      urlText_ = *next;
      return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    // A secure page is not named as the referrer of a plain-text one.
    const bool downgrade = target_.scheme == "https" && nextTarget->scheme == "http";
    referer_ = downgrade ? "" : target_.Absolute();
    if (status == 301 || status == 302 || status == 303) {
      if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
      withBody_ = false;
    }
    urlText_ = *next;
    target_ = std::move(*nextTarget);
    hop();
  }

  // --- the end --------------------------------------------------------------

  void fail(const std::string& cause) {
    finish(Result{Result::Outcome::Transport, 0,
                  errorPrefix_ + "\"" + RedactUrl(urlText_) + "\": " + cause});
  }

  void finish(Result result) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    endPhase();
    resolver_.cancel();
    // Whatever is in flight on the connection is aborted; the connection
    // itself lives on with the exchange until those operations have ended.
    if (conn_) conn_->close();
    // Never from inside Send, and never while our own frame is on the stack.
    asio::post(core_->strand, [done = std::move(done_), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }

  std::shared_ptr<Core> core_;
  Request request_;
  Handler done_;
  asio::steady_timer deadline_;
  asio::steady_timer phase_;
  unsigned phaseTurn_ = 0;
  tcp::resolver resolver_;

  std::string urlText_;      // the URL of the current hop
  std::string method_;       // of the current hop
  bool withBody_ = true;     // the current hop carries the body
  std::string errorPrefix_;  // "Put ", from the first request's method
  std::string referer_;
  int redirects_ = 0;
  Target target_;
  std::optional<Target> proxy_;
  std::string peerName_;  // what we connect to, for error texts
  std::shared_ptr<Connection> conn_;
  std::optional<ResponseHead> head_;
  std::string out_;
  bool finished_ = false;
};

class BeastClient final : public Client {
 public:
  BeastClient(asio::any_io_executor ex, ClientOptions options)
      : core_(std::make_shared<Core>(std::move(ex), std::move(options))) {}

  ~BeastClient() override {
    asio::post(core_->strand, [core = core_] { core->closeAll(); });
  }

  void Send(Request request, Handler done) override {
    auto exchange = std::make_shared<Exchange>(core_, std::move(request), std::move(done));
    asio::post(core_->strand, [exchange] { exchange->Start(); });
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Client> NewClient(boost::asio::any_io_executor executor, ClientOptions options) {
  return std::make_unique<BeastClient>(std::move(executor), std::move(options));
}

Client& Default() {
  // Never destroyed: requests may still be in flight while the process exits.
  static Client* const client = [] {
    ClientOptions options;
    options.proxies = ProxyEnv::FromEnvironment();
    return NewClient(lumivane::platform::asio::ProcessContext().get_executor(), std::move(options))
        .release();
  }();
  return *client;
}

}  // namespace lumivane::platform::http
