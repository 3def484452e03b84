// One log entry: what a logging call produces and every sink receives.
#pragma once

#include <chrono>
#include <string>

#include "logging/level.h"

namespace lumivane::logging {

struct Entry {
  std::chrono::system_clock::time_point time;  // read once per logging call
  Level level;
  std::string message;
};

}  // namespace lumivane::logging
