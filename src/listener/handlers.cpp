#include "listener/handlers.h"

#include "logging/logger.h"
#include "platform/json/json_writer.h"

namespace lumivane::listener {

using logging::Level;

void processHealth(Answer& answer) { answer.status = 200; }

void processMetrics(const Services& services, Answer& answer) {
  std::string body;
  platform::json::ObjectWriter(body).Bool("tdd", services.metric()).End();
  answer.status = 200;
  answer.headers.emplace_back("Content-Type", "application/json");
  answer.body = std::move(body);
}

namespace {
// The arrival counts once the forwarder is through with the value.
void record(const Services& services, bool tdd) {
  services.touch();
  services.updateTdd(tdd);
}
}  // namespace

bool acceptMessage(const Services& services, const types::SensorDataDecoder& decoder,
                   Answer& answer) {
  if (decoder.Failed()) {
    logging::Logf(Level::Error, "Could not unmarshall message from muc_communicator {}",
                  decoder.Error());
    answer.status = 400;
    return true;
  }
  const bool tdd = decoder.Result().TravelInformationSwitch;
  logging::Logf(Level::Debug, "Received muc status for TDD {}", tdd);
  if (!services.holdsBack || !services.holdsBack(tdd)) return false;
  record(services, tdd);
  return true;
}

void forwardMessage(const Services& services, bool tdd) {
  services.inform(tdd);
  record(services, tdd);
}

void processMessage(const Services& services, const types::SensorDataDecoder& decoder,
                    Answer& answer) {
  if (!acceptMessage(services, decoder, answer)) {
    forwardMessage(services, decoder.Result().TravelInformationSwitch);
  }
}

}  // namespace lumivane::listener
