/*
 * Turns a request whose header has arrived into a Decision and leaves the sending to the
 * connection. The Host rule comes first, then OPTIONS *, then the router, whose own answers pass
 * through; a matched route's index picks the handler kind. Handlers that need no body run here,
 * while a status message becomes Intake once its sender is admitted.
 */
#include "listener/dispatch.h"

#include "listener/handlers.h"
#include "listener/intake.h"
#include "listener/server_core.h"

namespace lumivane::listener::detail {

namespace {

Decision refuse(std::string_view status) {
  Decision d;
  d.kind = Decision::Kind::Refuse;
  d.refusal = status;
  return d;
}

Decision answer(Answer a) {
  Decision d;
  d.answer = std::move(a);
  return d;
}

Decision handle(const ServerCore& core, HandlerKind kind, const boost::asio::ip::address& peer) {
  Decision d;
  switch (kind) {
    case HandlerKind::Health:
      processHealth(d.answer);
      break;
    case HandlerKind::Metrics:
      d.logWriteFailure = true;
      d.failure = Guarded([&] { processMetrics(core.deps, d.answer); });
      if (!d.failure.empty()) d.kind = Decision::Kind::Failed;
      break;
    case HandlerKind::Exposition:
      d.failure = Guarded([&] { processExposition(core.deps, d.answer); });
      if (!d.failure.empty()) d.kind = Decision::Kind::Failed;
      break;
    case HandlerKind::Message:
      if (SenderAdmitted(core.deps, peer)) {
        d.kind = Decision::Kind::Intake;
      } else {
        // The kind stays Answer, so the unread body is drained up to kDrainLimit.
        d.answer.status = 403;
      }
      break;
  }
  return d;
}

}  // namespace

Decision Decide(const ServerCore& core, const RequestParser& request,
                const boost::asio::ip::address& peer) {
  if (request.hostFields > 1 || (request.version == 11 && request.hostFields == 0)) {
    return refuse("400 Bad Request");
  }
  // Caught before the router, which would answer * with a list of allowed methods.
  if (request.method == "OPTIONS" && request.target == "*") {
    Decision d;
    d.answer.status = 200;
    d.drainLimit = kOptionsDrainLimit;
    return d;
  }
  Router::Result r = core.routes.router.Route(request.method, request.target);
  switch (r.kind) {
    case Router::Result::Kind::BadTarget:
      return refuse("400 Bad Request");
    case Router::Result::Kind::Answer:
      return answer(std::move(r.answer));
    case Router::Result::Kind::Handler:
      break;
  }
  // The index is the number Router::Add returned, so `handlers` must follow the order of the Add
  // calls; at() throws past the end.
  return handle(core, core.routes.handlers.at(static_cast<std::size_t>(r.route)), peer);
}

}  // namespace lumivane::listener::detail
