/*
 * Guards one switch value with a mutex; as it starts false, a first update to false logs nothing.
 */
#include "metrics/metrics.h"

#include "logging/logger.h"

namespace lumivane::metrics {

void Store::UpdateTDD(bool value) {
  std::lock_guard lock(metricsMutex_);
  if (metrics_.Tdd == value) return;
  metrics_.Tdd = value;
  logging::Logf(logging::Level::Info, "Tdd changed to {}", value);
}

bool Store::Get() {
  std::lock_guard lock(metricsMutex_);
  return metrics_.Tdd;
}

}  // namespace lumivane::metrics
