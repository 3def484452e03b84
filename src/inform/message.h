// The switch-state message for the information system: three plain records
// and the function that fills them and writes their exact JSON text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace lumivane::inform {

struct Header {
  std::string RollingStockNumber;
  std::string TimeOfGeneration;
};

struct TravelInformationSwitchValues {
  bool SwitchValue = false;
  std::string TimeOfMeasurement;
};

struct TravelInformationSwitchMessage {
  struct Header Header;
  struct TravelInformationSwitchValues TravelInformationSwitchValues;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Compact JSON, members in declaration order, no line feed at the end.
std::string Encode(const TravelInformationSwitchMessage& message);

// The message for `tdd` from unit `rsuNumber`, both time fields the one
// time-stamp of a single read of `now`.
std::string createLumivaneMessage(bool tdd, std::string_view rsuNumber,
                                  const WallClock& now = std::chrono::system_clock::now);

}  // namespace lumivane::inform
