// Module-internal: one request's walk from its URL to the head of its last
// answer, and what the walks of one client share. session.cpp tells the
// walk; session_open.cpp opens a new connection for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dns/resolver.h"
#include "platform/http/bounds.h"
#include "platform/http/errors.h"
#include "platform/http/hop.h"
#include "platform/http/http_client.h"
#include "platform/http/pool.h"
#include "platform/http/response.h"
#include "platform/http/secure.h"
#include "platform/http/step_hook.h"
#include "platform/http/url_parts.h"
#include "platform/http/wire.h"

namespace lumivane::platform::http {

// What the sessions of one client share: the options, the pool, the TLS
// context, the last URL taken apart, and the bounds of every request in
// flight. On the strand.
struct Core {
  Core(boost::asio::any_io_executor ex, ClientOptions o);

  // The TLS context, made on the first https request (or with the client,
  // when the options ask), with the module loaded for it when it is the
  // process's first.
  // Made once; a failure (the module or the trusted roots cannot be had
  // now, e.g. for want of a descriptor) is tried again by the next request.
  SecureContext* TlsContext(std::string& error);

  Strand strand;
  const ClientOptions options;
  std::shared_ptr<Pool> pool;
  const SecureKit* kit = nullptr;      // the TLS module, once an https URL came
  std::unique_ptr<SecureContext> tls;  // made on the first https request
  std::shared_ptr<const Hop> lastHop;  // the first hop of the last request
  dns::Resolver resolver;              // names, never literals
  std::shared_ptr<BoundSet> bounds;
};

// One request on its walk. Every completion runs inside step(), and every
// end goes through finish().
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts `request` on the core's strand; `done` runs there once, when it
  // has ended, never before Run returns. From any thread.
  static void Run(const std::shared_ptr<Core>& core, Request request, Handler done);

  Session(std::shared_ptr<Core> core, Request request, Handler done);

 private:
  // session.cpp: the walk, the request and its answer.
  void start();
  void begin();
  template <class Body>
  void step(const char* name, Body&& body, bool answerHere = true);
  void expire();
  void hop(std::string url, UrlParts target, bool first);
  void take();
  Fields fields() const;
  void write();
  void awaitHead();
  void readHead();
  bool headSettled();
  void writeH2();
  void progressH2();
  void resend();
  void answered(const AnswerHead& head);
  const std::string& url() const;
  void failStep(std::string_view cause);
  void fail(const std::string& cause);
  void finish(Result result);
  void postAnswer();

  // session_open.cpp: a new connection.
  void open();
  void connect(const std::vector<Tcp::endpoint>& endpoints);
  void connected(const boost::system::error_code& ec);
  void tunnel();
  void tunnelled();
  void handshake();
  void handshaken(const boost::system::error_code& ec);

  std::shared_ptr<Core> core_;
  Request request_;
  Handler done_;
  Bounds bounds_;
  std::weak_ptr<dns::Lookup> lookup_;  // a name's, while in flight
  Step step_ = Step::Plan;

  std::shared_ptr<const Hop> hop_;  // the current hop
  HopRequest sent_;                 // what the current hop sends
  std::string failedUrl_;           // a hop that could not start
  int redirects_ = 0;
  bool resent_ = false;  // the current hop went out again after a refusal
  std::shared_ptr<Connection> conn_;
  std::optional<ResponseHead> head_;
  std::string out_;
  std::size_t written_ = 0;  // of out_, before the rest went asynchronously
  bool finished_ = false;
  int depth_ = 0;                 // steps on the stack
  std::optional<Result> result_;  // the answer, until the outermost step gives it
};

// Runs one completion of the walk, unless the request has already ended.
// The caller is answered once the outermost step is over: from there when
// `answerHere`, else from a handler of its own.
template <class Body>
void Session::step(const char* name, Body&& body, bool answerHere) {
  if (finished_) return;
  ++depth_;
  try {
    if (const auto& hook = detail::CurrentStepHook()) hook(name);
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

}  // namespace lumivane::platform::http
