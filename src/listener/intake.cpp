#include "listener/intake.h"

#include "listener/handlers.h"
#include "listener/server_core.h"
#include "logging/logger.h"

namespace lumivane::listener::detail {

bool SenderAdmitted(const Deps& deps, const boost::asio::ip::address& peer) {
  if (deps.senderAllowed && deps.senderAllowed(peer)) return true;
  logging::Logf(logging::Level::Error, "Refused status message from {}: not the muc_communicator",
                peer.to_string());
  if (deps.counters) deps.counters->CountReceived(metrics::Received::RefusedSender);
  return false;
}

Intake::Intake(const Deps& deps, Port& port)
    : deps_(deps), port_(port), decoder_(std::make_unique<types::SensorDataDecoder>()) {}

void Intake::OnBody(std::string_view bytes) {
  if (dispatched_) return;
  decoder_->Feed(bytes);
  if (decoder_->Done()) dispatch();
}

void Intake::OnBodyEnd() {
  if (dispatched_) return;
  decoder_->Finish();
  dispatch();
}

void Intake::OnBodyCut() {
  if (dispatched_) return;
  decoder_->Cut();
  dispatch();
}

void Intake::dispatch() {
  dispatched_ = true;
  // The answer always goes back through `answered`, never from inside the
  // parser that called us: at once for an undecodable body, else once the
  // forward has ended, from whichever thread ended it.
  Answered answered = port_.AnswerLater();
  auto pending = std::make_shared<Answer>();
  std::string failure = Guarded([&] {
    processMessage(deps_, *decoder_, *pending,
                   [answered, pending] { answered(std::move(*pending), {}); });
  });
  decoder_.reset();
  if (!failure.empty()) answered(Answer{}, std::move(failure));
}

}  // namespace lumivane::listener::detail
