// One request's walk, on the client's strand. A request walks these steps,
// each bounded in time, and the whole walk by the request's own bound
// (bounds.h): pick a pooled connection, or open a new one (session_open.cpp:
// resolve and connect, a proxy's tunnel for https, the TLS handshake); then
// write the request once and read the head of the answer. The step it is at
// is kept in one place, `step_`, from which its errors take their words
// (errors.h).
//
// A request is written at most once. A pooled connection is checked just
// before use, since nothing has been sent on it yet. Once the first byte of
// a request is on its way, any failure ends the request with an error; the
// one exception is an HTTP/2 stream the peer refused without processing it,
// which goes out once more on a new connection.
//
// The body of an answer is never read: an answer that announces one leaves
// its connection closed rather than pooled. Redirects are followed here, as
// redirect.h decides, so that the method, body, Content-Type and Referer of
// each follow-up are ours.
//
// Every completion runs inside step(): should anything throw there, the
// request still ends with a failure before the exception goes on to the
// event loop, so no caller is left waiting.
//
// An exchange costs as little as the exchange on the wire: the URL as taken
// apart for the last request is kept, a small request is written at once
// and its answer awaited in the same turn, and the caller is answered from
// the handler that read the answer.
#include "platform/http/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/redirect.h"

namespace lumivane::platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
namespace {
StepHook& hookSlot() {
  static StepHook hook;
  return hook;
}
}  // namespace

void SetStepHookForTest(StepHook hook) { hookSlot() = std::move(hook); }

const StepHook& CurrentStepHook() { return hookSlot(); }

}  // namespace detail

void Session::Run(const std::shared_ptr<Core>& core, Request request, Handler done) {
  auto session = std::make_shared<Session>(core, std::move(request), std::move(done));
  // A caller on the loop starts the request at once. What throws goes on to
  // the loop from a handler of its own, as it would had the start been
  // posted: never back into the caller.
  asio::dispatch(core->strand, [session, strand = core->strand] {
    try {
      session->start();
    } catch (...) {
      asio::post(strand, [e = std::current_exception()] { std::rethrow_exception(e); });
    }
  });
}

Session::Session(std::shared_ptr<Core> core, Request request, Handler done)
    : core_(std::move(core)),
      request_(std::move(request)),
      done_(std::move(done)),
      bounds_(core_->bounds) {}

// On the strand. It may run inside Send, so the caller's answer goes through
// a handler of its own.
void Session::start() {
  bounds_.OnPassed([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->expire();
  });
  step(
      "start", [&] { begin(); }, false);
}

void Session::begin() {
  sent_ = FirstHopRequest(request_);
  if (request_.timeout.count() > 0) bounds_.ArmRequest(request_.timeout);
  const std::shared_ptr<const Hop>& last = core_->lastHop;
  if (last && last->url == request_.url) {
    hop_ = last;
    return take();
  }
  std::string cause;
  auto target = ParseUrl(request_.url, cause);
  if (!target) {
    return finish(Result{Result::Outcome::BadUrl, 0, ParseError(request_.url, cause)});
  }
  hop(request_.url, std::move(*target), true);
}

// A bound has passed: it ends the request.
void Session::expire() {
  step("bound", [&] {
    if (bounds_.StepPassed()) return fail(TimedOut(StepBound(step_, *hop_), bounds_.StepBound()));
    fail(TimedOut("request", request_.timeout));
  });
}

// --- one hop of the redirect chain ------------------------------------------

// `first`: the request's own URL, kept for the next request to the same.
void Session::hop(std::string url, UrlParts target, bool first) {
  step_ = Step::Plan;
  std::string error;
  auto next = PlanHop(core_->options.proxies, url, std::move(target), error);
  if (!next) {
    failedUrl_ = std::move(url);  // the error names the URL that failed
    return fail(error);
  }
  if (first) core_->lastHop = next;
  hop_ = std::move(next);
  take();
}

void Session::take() {
  conn_ = core_->pool->Take(hop_->key);
  if (conn_) return write();
  open();
}

// --- the request ------------------------------------------------------------

Fields Session::fields() const {
  return RequestFields(core_->options.userAgent, request_, sent_, hop_->target);
}

void Session::write() {
  step_ = Step::Exchange;
  if (conn_->h2) return writeH2();
  out_ = RequestText(*hop_, sent_.method, fields(),
                     sent_.withBody ? std::string_view(request_.body) : std::string_view());
  if (!conn_->tls) {
    // Most requests fit the socket's buffer: written now, their answer is
    // awaited in this same turn rather than after a write completion.
    error_code ec;
    if (!conn_->socket.non_blocking()) conn_->socket.non_blocking(true, ec);
    const std::size_t n = ec ? 0 : conn_->socket.write_some(asio::buffer(out_), ec);
    if (!ec && n == out_.size()) {
      return step("write", [&] { awaitHead(); });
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
                   self->awaitHead();
                 });
               });
}

// --- the answer's head over HTTP/1.1 (and a proxy's answer to CONNECT) ------

void Session::awaitHead() {
  // A proxy's 2xx to CONNECT carries no body.
  head_.emplace(step_ == Step::Tunnel);
  readHead();
}

void Session::readHead() {
  // Bytes already buffered (an answer that came with the previous read).
  if (conn_->in.size() > 0 && headSettled()) return;
  conn_->ReadSome([self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->step("read head", [&] {
      if (ec) return self->failStep(ClosedOrCause(ec));
      self->conn_->in.commit(n);
      if (!self->headSettled()) self->readHead();
    });
  });
}

// Feeds the buffered bytes to the head reader; true when it is settled.
bool Session::headSettled() {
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
      failStep(head_->Error());
      return true;
    case ResponseHead::State::Done:
      if (step_ == Step::Tunnel) {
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

// --- HTTP/2: the connection reads; each arrival wakes progressH2 ------------

void Session::writeH2() {
  std::string error;
  std::string body = sent_.withBody ? request_.body : std::string();
  if (!conn_->h2->Submit(sent_.method, hop_->target.scheme, hop_->target.authority,
                         hop_->target.requestPath, fields(), std::move(body), error)) {
    return fail(error);
  }
  conn_->wake = [self = shared_from_this()] {
    self->step("read head", [&] { self->progressH2(); });
  };
  core_->pool->FlushH2(conn_);
  progressH2();
}

void Session::progressH2() {
  const H2Session& h2 = *conn_->h2;
  if (h2.Answered()) return answered(h2.Answer());
  if (h2.Refused() && !resent_) return resend();
  if (h2.Failed()) return fail(h2.Failure());
  if (!conn_->h2End.empty()) return fail(conn_->h2End);
  if (h2.Ended()) return fail("http2: the session ended before an answer");
}

// The peer refused the stream without processing it, so it may go out
// again: once, on a new connection.
void Session::resend() {
  resent_ = true;
  core_->pool->Release(conn_, false);
  open();
}

// --- the answer -------------------------------------------------------------

void Session::answered(const AnswerHead& head) {
  core_->pool->Release(conn_, head.keepAlive && !head.bodyFollows);
  conn_.reset();
  Redirect next = FollowRedirect(head.status, head.location, *hop_, sent_, redirects_);
  switch (next.outcome) {
    case Redirect::Outcome::Answer:
      return finish(Result{Result::Outcome::Response, head.status, ""});
    case Redirect::Outcome::Fail:
      failedUrl_ = std::move(next.url);
      return fail(next.error);
    case Redirect::Outcome::Follow:
      break;
  }
  ++redirects_;
  sent_ = std::move(next.request);
  resent_ = false;
  hop(std::move(next.url), std::move(next.target), false);
}

// --- the end ----------------------------------------------------------------

// The URL of the current hop.
const std::string& Session::url() const {
  if (!failedUrl_.empty()) return failedUrl_;
  return hop_ ? hop_->url : request_.url;
}

// A failure of the current step, in the words errors.h gives it.
void Session::failStep(std::string_view cause) { fail(StepFailure(step_, *hop_, cause)); }

void Session::fail(const std::string& cause) {
  // "Put ", from the first request's method.
  finish(Result{Result::Outcome::Transport, 0, TransportError(request_.method, url(), cause)});
}

void Session::finish(Result result) {
  if (finished_) return;
  finished_ = true;
  bounds_.End();
  if (auto lookup = std::exchange(lookup_, {}).lock()) lookup->Cancel();
  // Whatever is in flight on the connection is aborted. The connection stays
  // with the session, whose handlers those operations hold, until they have
  // run: they refer to its socket.
  core_->pool->Release(conn_, false);
  // Inside a completion the outermost step answers once it is over; else
  // (the start, which may run inside Send) a handler of its own does.
  result_ = std::move(result);
  if (depth_ == 0) postAnswer();
}

void Session::postAnswer() {
  if (!result_) return;
  asio::post(core_->strand, [done = std::move(done_), result = std::move(*result_)]() mutable {
    done(std::move(result));
  });
  result_.reset();
}

}  // namespace lumivane::platform::http
