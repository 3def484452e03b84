// The client on Boost.Beast's and Boost.Asio's event loop.
//
// One strand owns everything: the pool (pool.h) and each request in flight
// (an Exchange), so nothing here takes a lock. A request walks these steps,
// each bounded by a timer, and the whole walk by the request's own bound:
// pick a pooled connection, or resolve and connect (30 s), tunnel through a
// proxy's CONNECT for https, the TLS handshake (10 s) with ALPN; then write
// the request once and read the head of the answer.
//
// A request is written at most once. A pooled connection is checked just
// before use, since nothing has been sent on it yet. Once the first byte of
// a request is on its way, any failure ends the request with an error; the
// one exception is an HTTP/2 stream the peer refused without processing it,
// which goes out once more on a new connection.
//
// The body of an answer is never read: an answer that announces one leaves
// its connection closed rather than pooled. Redirects are followed here, so
// that the method, body, Content-Type and Referer of each follow-up are ours.
//
// Every completion runs inside step(): should anything throw there, the
// request still ends with a failure before the exception goes on to the
// event loop, so no caller is left waiting.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/asio/context.h"
#include "platform/asio/deadline.h"
#include "platform/http/h2.h"
#include "platform/http/http_client.h"
#include "platform/http/pool.h"
#include "platform/http/response.h"
#include "platform/http/step_hook.h"
#include "platform/http/target.h"
#include "platform/http/tls.h"
#include "platform/text/ascii.h"

namespace lumivane::platform::http {

namespace detail {
namespace {
std::function<void(std::string_view)>& stepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
}  // namespace

void SetStepHook(std::function<void(std::string_view)> hook) { stepHook() = std::move(hook); }
}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using platform::asio::Deadline;

constexpr int kMaxRedirects = 10;  // the tenth redirect response is an error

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
  std::string m = AsciiLower(method);
  if (!m.empty()) m[0] = AsciiUpper(m[0]);
  return m;
}

std::string basicCredentials(const Target& t) {
  const std::string plain = t.user + ":" + t.password;
  std::string out(boost::beast::detail::base64::encoded_size(plain.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
  return "Basic " + out;
}

std::string closedOrCause(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated
             ? "the server closed the connection before answering"
             : ec.message();
}

// What the exchanges share: options, the pool, the TLS context.
struct Core {
  Core(asio::any_io_executor ex, ClientOptions o)
      : strand(asio::make_strand(std::move(ex))),
        options(std::move(o)),
        pool(std::make_shared<Pool>(
            strand, Pool::Limits{options.maxIdlePerHost, options.maxIdle, options.idleTimeout})) {}

  ssl::context* tlsContext(std::string& error) {
    if (!tls && tlsError.empty()) tls = NewTlsContext(tlsError);
    error = tlsError;
    return tls.get();
  }

  Strand strand;
  const ClientOptions options;
  std::shared_ptr<Pool> pool;
  std::unique_ptr<ssl::context> tls;  // made on the first https request
  std::string tlsError;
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
      deadline_.arm(request_.timeout, [self = shared_from_this()] {
        self->step("bound", [&] {
          self->fail("request timed out after " + showDuration(self->request_.timeout));
        });
      });
    }
    hop();
  }

 private:
  // Runs one completion of the walk, unless the request has already ended.
  template <class Body>
  void step(const char* name, Body&& body) {
    if (finished_) return;
    try {
      if (const auto& hook = detail::stepHook()) hook(name);
      body();
    } catch (const std::exception& e) {
      fail(std::string("internal error in ") + name + ": " + e.what());
      throw;
    } catch (...) {
      fail(std::string("internal error in ") + name);
      throw;
    }
  }

  // --- one hop of the redirect chain ------------------------------------

  void hop() {
    if (target_.scheme != "http" && target_.scheme != "https") {
      return fail("unsupported protocol scheme \"" + target_.scheme + "\"");
    }
    const ProxyChoice choice =
        ChooseProxy(core_->options.proxies, target_.scheme, target_.host, target_.port);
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
    key_ = target_.scheme + "://" + target_.host + ":" + target_.port + "|" +
           (proxy_ ? proxy_->origin : std::string());
    conn_ = core_->pool->Take(key_);
    if (conn_) return write();
    open();
  }

  // --- a new connection: resolve, connect, tunnel, handshake ---------------

  void armPhase(std::chrono::nanoseconds bound, std::string what) {
    phase_.arm(bound, [self = shared_from_this(), what = std::move(what), bound] {
      self->step("bound", [&] { self->fail(what + " timed out after " + showDuration(bound)); });
    });
  }

  void open() {
    conn_ = core_->pool->Open(key_);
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
      return connect(
          std::vector<Tcp::endpoint>{Tcp::endpoint(address, static_cast<unsigned short>(port))});
    }
    resolver_.async_resolve(peer.host, peer.port,
                            [self = shared_from_this(), host = peer.host](
                                const error_code& ec, Tcp::resolver::results_type results) {
                              self->step("resolve", [&] {
                                if (ec) return self->fail("lookup " + host + ": " + ec.message());
                                self->connect(results);
                              });
                            });
  }

  template <class Endpoints>
  void connect(const Endpoints& endpoints) {
    asio::async_connect(conn_->socket, endpoints,
                        [self = shared_from_this()](const error_code& ec, const Tcp::endpoint&) {
                          self->step("connect", [&] { self->connected(ec); });
                        });
  }

  void connected(const error_code& ec) {
    if (ec) return fail("connect to " + peerName_ + ": " + ec.message());
    error_code ignored;
    Tcp::socket& s = conn_->socket;
    s.set_option(Tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    const int secs = static_cast<int>(core_->options.keepAlive.count());
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    if (proxy_ && target_.scheme == "https") return tunnel();
    phase_.cancel();
    if (target_.scheme == "https") return handshake();
    write();
  }

  // https through a proxy: ask it for a tunnel, then speak TLS inside.
  void tunnel() {
    const bool v6 = target_.hostIsIp && target_.host.find(':') != std::string::npos;
    const std::string hostPort =
        (v6 ? "[" + target_.host + "]" : target_.host) + ":" + target_.port;
    out_ = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
    if (!proxy_->user.empty()) out_ += "Proxy-Authorization: " + basicCredentials(*proxy_) + "\r\n";
    out_ += "\r\n";
    conn_->write(asio::buffer(out_),
                 [self = shared_from_this()](const error_code& ec, std::size_t) {
                   self->step("tunnel", [&] {
                     if (ec)
                       return self->fail("proxyconnect " + self->peerName_ + ": " + ec.message());
                     self->head_.emplace(true);
                     self->readHead(true);
                   });
                 });
  }

  void tunnelled() {
    if (head_->status() / 100 != 2) {
      return fail("proxyconnect " + peerName_ + ": the proxy answered " +
                  std::to_string(head_->status()) + " " + head_->reason());
    }
    if (conn_->in.size() != 0) return fail("proxyconnect " + peerName_ + ": unexpected bytes");
    phase_.cancel();
    handshake();
  }

  void handshake() {
    std::string error;
    ssl::context* ctx = core_->tlsContext(error);
    if (ctx == nullptr) return fail(error);
    conn_->tls = std::make_unique<ssl::stream<Tcp::socket>>(std::move(conn_->socket), *ctx);
    if (!PrepareTls(conn_->tls->native_handle(), target_.host, target_.hostIsIp, error)) {
      return fail(error);
    }
    armPhase(core_->options.handshakeTimeout, "TLS handshake with " + target_.authority);
    conn_->tls->async_handshake(ssl::stream_base::client,
                                [self = shared_from_this()](const error_code& ec) {
                                  self->step("handshake", [&] { self->handshaken(ec); });
                                });
  }

  void handshaken(const error_code& ec) {
    phase_.cancel();
    if (ec) return fail(TlsFailure(conn_->tls->native_handle(), ec));
    if (NegotiatedH2(conn_->tls->native_handle())) {
      conn_->h2 = std::make_unique<H2Session>();
      if (!conn_->h2->ok()) return fail("http2: session set-up failed");
      core_->pool->StartH2(conn_);
    }
    write();
  }

  // --- the request --------------------------------------------------------

  std::vector<std::pair<std::string, std::string>> fields() const {
    std::vector<std::pair<std::string, std::string>> f;
    f.emplace_back("User-Agent", core_->options.userAgent);
    if (withBody_) f.emplace_back("Content-Length", std::to_string(request_.body.size()));
    if (!request_.contentType.empty()) f.emplace_back("Content-Type", request_.contentType);
    if (!referer_.empty()) f.emplace_back("Referer", referer_);
    // Credentials in the URL belong to that URL only: a follow-up to a URL
    // without them carries none.
    if (!target_.userinfo.empty()) f.emplace_back("Authorization", basicCredentials(target_));
    f.emplace_back("Accept-Encoding", "gzip");
    return f;
  }

  void write() {
    if (conn_->h2) return writeH2();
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
                   self->step("write", [&] {
                     if (ec) return self->fail(ec.message());
                     self->head_.emplace(false);
                     self->readHead(false);
                   });
                 });
  }

  // --- the answer's head over HTTP/1.1 (and a proxy's answer to CONNECT) ----

  void readHead(bool forTunnel) {
    // Bytes already buffered (an answer that came with the previous read).
    if (conn_->in.size() > 0 && headSettled(forTunnel)) return;
    conn_->readSome([self = shared_from_this(), forTunnel](const error_code& ec, std::size_t n) {
      self->step("read head", [&] {
        if (ec) {
          const std::string cause = closedOrCause(ec);
          return self->fail(forTunnel ? "proxyconnect " + self->peerName_ + ": " + cause : cause);
        }
        self->conn_->in.commit(n);
        if (!self->headSettled(forTunnel)) self->readHead(forTunnel);
      });
    });
  }

  // Feeds the buffered bytes to the head reader; true when it is settled.
  bool headSettled(bool forTunnel) {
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
          tunnelled();
        } else {
          AnswerHead head = head_->answer();
          // Bytes behind a head without a body belong to nobody: no reuse.
          head.keepAlive = head.keepAlive && conn_->in.size() == 0;
          answered(head);
        }
        return true;
    }
    return true;
  }

  // --- HTTP/2: the connection reads; each arrival wakes progressH2 ---------

  void writeH2() {
    std::string error;
    std::string body = withBody_ ? request_.body : std::string();
    if (!conn_->h2->Submit(method_, target_.scheme, target_.authority, target_.requestPath,
                           fields(), std::move(body), error)) {
      return fail(error);
    }
    conn_->wake = [self = shared_from_this()] {
      self->step("read head", [&] { self->progressH2(); });
    };
    core_->pool->FlushH2(conn_);
    progressH2();
  }

  void progressH2() {
    const H2Session& h2 = *conn_->h2;
    if (h2.answered()) return answered(h2.answer());
    if (h2.refused() && !resent_) return resend();
    if (h2.failed()) return fail(h2.failure());
    if (!conn_->h2End.empty()) return fail(conn_->h2End);
    if (h2.ended()) return fail("http2: the session ended before an answer");
  }

  // The peer refused the stream without processing it, so it may go out
  // again: once, on a new connection.
  void resend() {
    resent_ = true;
    core_->pool->Release(conn_, false);
    open();
  }

  // --- the answer -----------------------------------------------------------

  void answered(const AnswerHead& head) {
    core_->pool->Release(conn_, head.keepAlive && !head.bodyFollows);
    conn_.reset();
    const int status = head.status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || head.location.empty()) {
      return finish(Result{Result::Outcome::Response, status, ""});
    }
    const std::string& location = head.location;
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
    resent_ = false;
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
    phase_.cancel();
    resolver_.cancel();
    // Whatever is in flight on the connection is aborted. The connection
    // stays with the exchange, whose handlers those operations hold, until
    // they have run: they refer to its socket.
    core_->pool->Release(conn_, false);
    // Never from inside Send, and never while our own frame is on the stack.
    asio::post(core_->strand, [done = std::move(done_), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }

  std::shared_ptr<Core> core_;
  Request request_;
  Handler done_;
  Deadline deadline_;  // the request's own bound
  Deadline phase_;     // the bound of connecting, tunnelling or the handshake
  Tcp::resolver resolver_;

  std::string urlText_;      // the URL of the current hop
  std::string method_;       // of the current hop
  bool withBody_ = true;     // the current hop carries the body
  std::string errorPrefix_;  // "Put ", from the first request's method
  std::string referer_;
  int redirects_ = 0;
  bool resent_ = false;  // the current hop went out again after a refusal
  Target target_;
  std::optional<Target> proxy_;
  std::string key_;       // the pool's name for the current hop's peer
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
    asio::post(core_->strand, [core = core_] { core->pool->CloseAll(); });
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
