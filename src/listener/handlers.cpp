/*
 * Fills in the answers of the service's routes from the functions in Deps. Health and the two
 * metrics handlers finish before they return; a status message may finish later, in the callback
 * given to deps.inform, and reports through `answered` on either path.
 */
#include "listener/handlers.h"

#include "logging/logger.h"
#include "metrics/exposition.h"
#include "platform/json/json_writer.h"

namespace lumivane::listener {

using logging::Level;

void processHealth(Answer& answer) { answer.status = 200; }

void processMetrics(const Deps& deps, Answer& answer) {
  // Built aside, so a metric() that throws leaves the answer untouched.
  std::string body;
  platform::json::ObjectWriter(body).Bool("tdd", deps.metric()).End();
  answer.status = 200;
  answer.headers.emplace_back("Content-Type", "application/json");
  answer.body = std::move(body);
}

void processExposition(const Deps& deps, Answer& answer) {
  answer.status = 200;
  answer.headers.emplace_back("Content-Type", std::string(metrics::kExpositionContentType));
  answer.body = deps.exposition();
}

void processMessage(const Deps& deps, const types::SensorDataDecoder& decoder, Answer& answer,
                    std::function<void()> answered) {
  if (decoder.Failed()) {
    logging::Logf(Level::Error, "Could not unmarshall message from muc_communicator {}",
                  decoder.Error());
    if (deps.counters) deps.counters->CountReceived(metrics::Received::Undecodable);
    answer.status = 400;
    return answered();
  }
  // Copied out because the intake drops the decoder once this returns, perhaps before the forward
  // has ended.
  const bool tdd = decoder.Result().TravelInformationSwitch;
  logging::Logf(Level::Debug, "Received muc status for TDD {}", tdd);
  // The arrival counts once the forwarder is through with the value.
  deps.inform(tdd, [&deps, tdd, answered = std::move(answered)] {
    deps.touch();
    deps.updateTDD(tdd);
    answered();
  });
}

}  // namespace lumivane::listener
