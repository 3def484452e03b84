#include "metrics/metrics.h"

#include "logging/logger.h"

namespace lumivane::metrics {

void Store::UpdateTDD(bool value) {
  std::lock_guard lock(metricsMutex);
  if (metrics.Tdd == value) return;
  metrics.Tdd = value;
  logging::Logf(logging::Level::Info, "Tdd changed to {}", value);
}

bool Store::Get() {
  std::lock_guard lock(metricsMutex);
  return metrics.Tdd;
}

}  // namespace lumivane::metrics
