// The client on Boost.Beast's and Boost.Asio's event loop.
//
// One strand owns everything: the pool (pool.h) and each request in flight
// (an Exchange), so nothing here takes a lock. A request walks these steps,
// each bounded by a timer, and the whole walk by the request's own bound:
// pick a pooled connection, or resolve and connect (30 s; the lookup runs on
// the event loop beside every other, see platform/dns), tunnel through a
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
//
// An exchange costs as little as the exchange on the wire: the URL as taken
// apart for the last request is kept, the bounds of every request in flight
// share one timer (the earliest of them), only a name is looked up (never
// an address literal), a small request is written at once and its answer
// awaited in the same turn, and the caller is answered from the handler that
// read the answer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/asio/deadline.h"
#include "platform/dns/resolver.h"
#include "platform/http/http_client.h"
#include "platform/http/pool.h"
#include "platform/http/response.h"
#include "platform/http/secure.h"
#include "platform/http/step_hook.h"
#include "platform/http/target.h"
#include "platform/net/host.h"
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
namespace dns = platform::dns;
namespace net = platform::net;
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

// A TLS stream reports the peer's close, with or without close_notify, as
// eof.
std::string closedOrCause(const error_code& ec) {
  return ec == asio::error::eof ? "the server closed the connection before answering"
                                : ec.message();
}

using Clock = Deadline::Clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// One hop's peer as taken apart from its URL: the target, the proxy it goes
// through, and the pool's name for the two.
struct Hop {
  std::string url;
  Target target;
  std::optional<Target> proxy;
  std::string key;
};

// Takes a hop's URL apart: null, with `error` set, when the scheme or the
// proxy are unusable.
std::shared_ptr<const Hop> planHop(const ProxyEnv& proxies, std::string url, Target target,
                                   std::string& error) {
  if (target.scheme != "http" && target.scheme != "https") {
    error = "unsupported protocol scheme \"" + target.scheme + "\"";
    return nullptr;
  }
  const ProxyChoice choice = ChooseProxy(proxies, target.scheme, target.host, target.port);
  if (!choice.error.empty()) {
    error = choice.error;
    return nullptr;
  }
  auto hop = std::make_shared<Hop>();
  if (!choice.proxy.empty()) {
    std::string cause;
    hop->proxy = ParseTarget(choice.proxy, cause);
    if (!hop->proxy) {
      error = "invalid proxy address: " + cause;
      return nullptr;
    }
    if (hop->proxy->scheme != "http") {
      error = "proxyconnect: unsupported proxy scheme \"" + hop->proxy->scheme + "\"";
      return nullptr;
    }
  }
  hop->key = target.scheme + "://" + target.host + ":" + target.port + "|" +
             (hop->proxy ? hop->proxy->origin : std::string());
  hop->url = std::move(url);
  hop->target = std::move(target);
  return hop;
}

class Exchange;

// What the exchanges share: options, the pool, the TLS context, the last
// URL taken apart, and the timer of their bounds.
struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, ClientOptions o)
      : strand(asio::make_strand(std::move(ex))),
        options(std::move(o)),
        pool(std::make_shared<Pool>(
            strand, Pool::Limits{options.maxIdlePerHost, options.maxIdle, options.idleTimeout})),
        resolver(strand, dns::ResolverOptions{options.nameServers}),
        bounds(strand) {
    if (options.secureAtStart) {
      std::string ignored;
      TlsContext(ignored);
    }
  }

  // The TLS context, made on the first https request (or with the client,
  // when the options ask), with the module loaded for it when it is the
  // process's first.
  // Made once; a failure (the module or the trusted roots cannot be had
  // now, e.g. for want of a descriptor) is tried again by the next request.
  SecureContext* TlsContext(std::string& error) {
    if (!tls) {
      kit = Secure(error);
      if (kit != nullptr) tls = kit->NewContext(error);
    }
    return tls.get();
  }

  // The timer expires no later than `due`.
  void Watch(Clock::time_point due) {
    if (bounds.Armed() && bounds.Due() <= due) return;
    bounds.ArmAt(due, [self = shared_from_this()] { self->Sweep(); });
  }
  // Ends the requests whose bound has passed; defined below Exchange.
  void Sweep();

  Strand strand;
  const ClientOptions options;
  std::shared_ptr<Pool> pool;
  const SecureKit* kit = nullptr;      // the TLS module, once an https URL came
  std::unique_ptr<SecureContext> tls;  // made on the first https request
  std::shared_ptr<const Hop> lastHop;  // the first hop of the last request
  dns::Resolver resolver;              // names, never literals
  Deadline bounds;                     // the earliest bound in `bounded`
  std::list<Exchange*> bounded;        // each leaves it when it ends
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Core> core, Request request, Handler done)
      : core_(std::move(core)), request_(std::move(request)), done_(std::move(done)) {}

  ~Exchange() { unwatch(); }

  // On the strand. It may run inside Send, so the caller's answer goes
  // through a handler of its own.
  void Start() {
    step(
        "start", [&] { begin(); }, false);
  }

  // The earliest of the request's bound and its current step's.
  Clock::time_point Due() const { return std::min(requestDue_, phaseDue_); }

  // The bound that has passed ends the request.
  void Expire() {
    step("bound", [&] {
      if (phaseDue_ <= requestDue_) {
        return fail(phaseWhat_ + " timed out after " + showDuration(phaseBound_));
      }
      fail("request timed out after " + showDuration(request_.timeout));
    });
  }

 private:
  void begin() {
    method_ = request_.method;
    withBody_ = method_ != "GET" && method_ != "HEAD";
    if (request_.timeout.count() > 0) {
      requestDue_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(request_.timeout);
      watch();
    }
    const std::shared_ptr<const Hop>& last = core_->lastHop;
    if (last && last->url == request_.url) {
      hop_ = last;
      return take();
    }
    std::string cause;
    auto target = ParseTarget(request_.url, cause);
    if (!target) {
      return finish(Result{Result::Outcome::BadUrl, 0,
                           "parse \"" + RedactUrl(request_.url) + "\": " + cause});
    }
    hop(request_.url, std::move(*target), true);
  }

  // Runs one completion of the walk, unless the request has already ended.
  // The caller is answered once the outermost step is over: from there when
  // `answerHere`, else from a handler of its own.
  template <class Body>
  void step(const char* name, Body&& body, bool answerHere = true) {
    if (finished_) return;
    ++depth_;
    try {
      if (const auto& hook = detail::stepHook()) hook(name);
      body();
    } catch (const std::exception& e) {
      fail(std::string("internal error in ") + name + ": " + e.what());
      --depth_;
      postAnswer();
      throw;
    } catch (...) {
      fail(std::string("internal error in ") + name);
      --depth_;
      postAnswer();
      throw;
    }
    if (--depth_ > 0 || !result_) return;
    if (!answerHere) return postAnswer();
    Result result = std::move(*result_);
    result_.reset();
    Handler done = std::move(done_);
    done(std::move(result));
  }

  // --- the bounds -----------------------------------------------------------

  void watch() {
    if (!watched_) {
      core_->bounded.push_front(this);
      watched_ = core_->bounded.begin();
    }
    core_->Watch(Due());
  }
  void unwatch() {
    if (!watched_) return;
    core_->bounded.erase(*watched_);
    watched_.reset();
    // Nothing left to bound: the client is let go of, while the timer's wait
    // stays for the next request.
    if (core_->bounded.empty()) core_->bounds.Cancel();
  }
  void armPhase(std::chrono::nanoseconds bound, std::string what) {
    phaseDue_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
    phaseBound_ = bound;
    phaseWhat_ = std::move(what);
    watch();
  }
  // A step that ended in time: its bound goes, and the timer forgets it when
  // it next expires.
  void phaseDone() { phaseDue_ = kNever; }

  // --- one hop of the redirect chain ------------------------------------

  // `first`: the request's own URL, kept for the next request to the same.
  void hop(std::string url, Target target, bool first) {
    std::string error;
    auto next = planHop(core_->options.proxies, url, std::move(target), error);
    if (!next) {
      failedUrl_ = std::move(url);  // the error names the URL that failed
      return fail(error);
    }
    if (first) core_->lastHop = next;
    hop_ = std::move(next);
    take();
  }

  void take() {
    conn_ = core_->pool->Take(hop_->key);
    if (conn_) return write();
    open();
  }

  // --- a new connection: resolve, connect, tunnel, handshake ---------------

  void open() {
    conn_ = core_->pool->Open(hop_->key);
    const Target& peer = hop_->proxy ? *hop_->proxy : hop_->target;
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
    // Bounded by the request and the connect step, which cancel it when
    // they pass.
    lookup_ = core_->resolver.Resolve(
        peer.host, kNever, [self = shared_from_this(), host = peer.host, port](dns::Answer answer) {
          self->step("resolve", [&] {
            self->lookup_.reset();
            if (answer.addresses.empty()) return self->fail("lookup " + host + ": " + answer.error);
            std::vector<Tcp::endpoint> endpoints;
            for (const auto& a : answer.addresses) {
              endpoints.emplace_back(a, static_cast<unsigned short>(port));
            }
            self->connect(endpoints);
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
    if (hop_->proxy && hop_->target.scheme == "https") return tunnel();
    phaseDone();
    if (hop_->target.scheme == "https") return handshake();
    write();
  }

  // https through a proxy: ask it for a tunnel, then speak TLS inside.
  void tunnel() {
    const Target& target = hop_->target;
    const Target& proxy = *hop_->proxy;
    const std::string hostPort = net::HostPort(target.host, target.port);
    out_ = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
    if (!proxy.user.empty()) out_ += "Proxy-Authorization: " + basicCredentials(proxy) + "\r\n";
    out_ += "\r\n";
    conn_->Write(asio::buffer(out_),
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
    if (head_->Status() / 100 != 2) {
      return fail("proxyconnect " + peerName_ + ": the proxy answered " +
                  std::to_string(head_->Status()) + " " + head_->Reason());
    }
    if (conn_->in.size() != 0) return fail("proxyconnect " + peerName_ + ": unexpected bytes");
    phaseDone();
    handshake();
  }

  void handshake() {
    std::string error;
    SecureContext* ctx = core_->TlsContext(error);
    if (ctx == nullptr) return fail(error);
    conn_->tls =
        ctx->NewStream(std::move(conn_->socket), hop_->target.host, hop_->target.hostIsIp, error);
    if (!conn_->tls) return fail(error);
    armPhase(core_->options.handshakeTimeout, "TLS handshake with " + hop_->target.authority);
    conn_->tls->Handshake([self = shared_from_this()](const error_code& ec) {
      self->step("handshake", [&] { self->handshaken(ec); });
    });
  }

  void handshaken(const error_code& ec) {
    phaseDone();
    if (ec) return fail(conn_->tls->Failure(ec));
    if (conn_->tls->H2()) {
      conn_->h2 = core_->kit->NewH2();
      if (!conn_->h2->Ok()) return fail("http2: session set-up failed");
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
    if (!hop_->target.userinfo.empty())
      f.emplace_back("Authorization", basicCredentials(hop_->target));
    f.emplace_back("Accept-Encoding", "gzip");
    return f;
  }

  void write() {
    if (conn_->h2) return writeH2();
    // Through a proxy a plain-text request names the whole URL.
    const bool absolute = hop_->proxy && hop_->target.scheme == "http";
    out_ = method_ + " " + (absolute ? hop_->target.Absolute() : hop_->target.requestPath) +
           " HTTP/1.1\r\nHost: " + hop_->target.authority + "\r\n";
    for (const auto& [name, value] : fields()) out_ += name + ": " + value + "\r\n";
    if (absolute && !hop_->proxy->user.empty()) {
      out_ += "Proxy-Authorization: " + basicCredentials(*hop_->proxy) + "\r\n";
    }
    out_ += "\r\n";
    if (withBody_) out_ += request_.body;
    if (!conn_->tls) {
      // Most requests fit the socket's buffer: written now, their answer is
      // awaited in this same turn rather than after a write completion.
      error_code ec;
      if (!conn_->socket.non_blocking()) conn_->socket.non_blocking(true, ec);
      const std::size_t n = ec ? 0 : conn_->socket.write_some(asio::buffer(out_), ec);
      if (!ec && n == out_.size()) {
        return step("write", [&] {
          head_.emplace(false);
          readHead(false);
        });
      }
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        return step("write", [&] { fail(ec.message()); });
      }
      written_ = ec ? 0 : n;
    }
    conn_->Write(asio::buffer(out_) + written_,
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
    auto onRead = [self = shared_from_this(), forTunnel](const error_code& ec, std::size_t n) {
      self->step("read head", [&] {
        if (ec) {
          const std::string cause = closedOrCause(ec);
          return self->fail(forTunnel ? "proxyconnect " + self->peerName_ + ": " + cause : cause);
        }
        self->conn_->in.commit(n);
        if (!self->headSettled(forTunnel)) self->readHead(forTunnel);
      });
    };
    conn_->ReadSome(std::move(onRead));
  }

  // Feeds the buffered bytes to the head reader; true when it is settled.
  bool headSettled(bool forTunnel) {
    const auto data = conn_->in.data();
    const std::size_t used =
        head_->Feed(std::string_view(static_cast<const char*>(data.data()), data.size()));
    conn_->in.consume(used);
    switch (head_->Now()) {
      case ResponseHead::State::NeedMore:
        if (conn_->in.size() >= ResponseHead::kLimit) {
          fail("response header too large");
          return true;
        }
        return false;
      case ResponseHead::State::Failed:
        fail(forTunnel ? "proxyconnect " + peerName_ + ": " + head_->Error() : head_->Error());
        return true;
      case ResponseHead::State::Done:
        if (forTunnel) {
          tunnelled();
        } else {
          AnswerHead head = head_->Answer();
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
    if (!conn_->h2->Submit(method_, hop_->target.scheme, hop_->target.authority,
                           hop_->target.requestPath, fields(), std::move(body), error)) {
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
    if (h2.Answered()) return answered(h2.Answer());
    if (h2.Refused() && !resent_) return resend();
    if (h2.Failed()) return fail(h2.Failure());
    if (!conn_->h2End.empty()) return fail(conn_->h2End);
    if (h2.Ended()) return fail("http2: the session ended before an answer");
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
    const auto next = ResolveReference(url(), location, cause);
    if (!next) return fail("failed to parse Location header \"" + location + "\": " + cause);
    auto nextTarget = ParseTarget(*next, cause);
    if (!nextTarget) return fail("failed to parse Location header \"" + location + "\": " + cause);
    if (++redirects_ >= kMaxRedirects) {
      failedUrl_ = *next;
      return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    // A secure page is not named as the referrer of a plain-text one.
    const bool downgrade = hop_->target.scheme == "https" && nextTarget->scheme == "http";
    referer_ = downgrade ? "" : hop_->target.Absolute();
    if (status == 301 || status == 302 || status == 303) {
      if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
      withBody_ = false;
    }
    resent_ = false;
    hop(*next, std::move(*nextTarget), false);
  }

  // --- the end --------------------------------------------------------------

  // The URL of the current hop.
  const std::string& url() const {
    if (!failedUrl_.empty()) return failedUrl_;
    return hop_ ? hop_->url : request_.url;
  }

  void fail(const std::string& cause) {
    // "Put ", from the first request's method.
    finish(Result{Result::Outcome::Transport, 0,
                  errorMethod(request_.method) + " \"" + RedactUrl(url()) + "\": " + cause});
  }

  void finish(Result result) {
    if (finished_) return;
    finished_ = true;
    unwatch();
    if (auto lookup = std::exchange(lookup_, {}).lock()) lookup->Cancel();
    // Whatever is in flight on the connection is aborted. The connection
    // stays with the exchange, whose handlers those operations hold, until
    // they have run: they refer to its socket.
    core_->pool->Release(conn_, false);
    // Inside a completion the outermost step answers once it is over; else
    // (Start, which may run inside Send) a handler of its own does.
    result_ = std::move(result);
    if (depth_ == 0) postAnswer();
  }

  void postAnswer() {
    if (!result_) return;
    asio::post(core_->strand, [done = std::move(done_), result = std::move(*result_)]() mutable {
      done(std::move(result));
    });
    result_.reset();
  }

  std::shared_ptr<Core> core_;
  Request request_;
  Handler done_;
  std::weak_ptr<dns::Lookup> lookup_;                      // a name's, while in flight
  std::optional<std::list<Exchange*>::iterator> watched_;  // in core_->bounded
  Clock::time_point requestDue_ = kNever;                  // the request's own bound
  Clock::time_point phaseDue_ = kNever;  // connecting, tunnelling or the handshake
  std::chrono::nanoseconds phaseBound_{0};
  std::string phaseWhat_;

  std::shared_ptr<const Hop> hop_;  // the current hop
  std::string failedUrl_;           // a hop that could not start
  std::string method_;              // of the current hop
  bool withBody_ = true;            // the current hop carries the body
  std::string referer_;
  int redirects_ = 0;
  bool resent_ = false;   // the current hop went out again after a refusal
  std::string peerName_;  // what we connect to, for error texts
  std::shared_ptr<Connection> conn_;
  std::optional<ResponseHead> head_;
  std::string out_;
  std::size_t written_ = 0;  // of out_, before the rest went asynchronously
  bool finished_ = false;
  int depth_ = 0;                 // steps on the stack
  std::optional<Result> result_;  // the answer, until the outermost step gives it
};

void Core::Sweep() {
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<Exchange>> expired;
  for (Exchange* e : bounded) {
    if (e->Due() <= now) expired.push_back(e->shared_from_this());
  }
  for (const auto& e : expired) e->Expire();
  Clock::time_point next = kNever;
  for (Exchange* e : bounded) next = std::min(next, e->Due());
  if (next != kNever) Watch(next);
}

class BeastClient final : public Client {
 public:
  BeastClient(asio::any_io_executor ex, ClientOptions options)
      : core_(std::make_shared<Core>(std::move(ex), std::move(options))) {}

  ~BeastClient() override {
    asio::post(core_->strand, [core = core_] { core->pool->CloseAll(); });
  }

  void Send(Request request, Handler done) override {
    auto exchange = std::make_shared<Exchange>(core_, std::move(request), std::move(done));
    // A caller on the loop starts the request at once. What throws goes on
    // to the loop from a handler of its own, as it would had Start been
    // posted: never back into the caller.
    asio::dispatch(core_->strand, [exchange, strand = core_->strand] {
      try {
        exchange->Start();
      } catch (...) {
        asio::post(strand, [e = std::current_exception()] { std::rethrow_exception(e); });
      }
    });
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Client> NewClient(boost::asio::any_io_executor executor, ClientOptions options) {
  return std::make_unique<BeastClient>(std::move(executor), std::move(options));
}

}  // namespace lumivane::platform::http
