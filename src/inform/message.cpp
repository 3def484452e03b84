#include "inform/message.h"

#include <cstddef>

#include "helper/helper.h"
#include "platform/json/json_writer.h"

namespace lumivane::inform {

namespace {
// The member names, the punctuation and the two 24-byte time-stamps come to
// 187 bytes; with the unit number that is the whole text unless something
// needs escaping, so the string is allocated once.
constexpr std::size_t kFixedText = 187;
}  // namespace

std::string Encode(const TravelInformationSwitchMessage& message) {
  std::string out;
  out.reserve(kFixedText + message.Header.RollingStockNumber.size());
  platform::json::ObjectWriter top(out);
  platform::json::ObjectWriter header = top.Object("VRX-Header");
  header.String("rollingStockNumber", message.Header.RollingStockNumber)
      .String("timeOfGeneration", message.Header.TimeOfGeneration);
  header.End();
  platform::json::ObjectWriter values = top.Object("TravelInformationSwitchValues");
  values.Bool("switchValue", message.TravelInformationSwitchValues.SwitchValue)
      .String("timeOfMeasurement", message.TravelInformationSwitchValues.TimeOfMeasurement);
  values.End();
  top.End();
  return out;
}

std::string createLumivaneMessage(bool tdd, std::string_view rsuNumber, const WallClock& now) {
  // One read, so that both fields agree even across a millisecond boundary.
  const std::string stamp = helper::ToITTimestamp(now());
  TravelInformationSwitchMessage message;
  message.Header.RollingStockNumber = rsuNumber;
  message.Header.TimeOfGeneration = stamp;
  message.TravelInformationSwitchValues.SwitchValue = tdd;
  message.TravelInformationSwitchValues.TimeOfMeasurement = stamp;
  return Encode(message);
}

}  // namespace lumivane::inform
