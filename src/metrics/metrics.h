// The switch metric: the last switch value the publisher reported, served on
// GET /metricz. A change is logged once.
#pragma once

#include <mutex>

namespace lumivane::metrics {

struct Metrics {
  bool Tdd = false;
};

// The metric and its lock. Start-up builds the one the listener serves;
// tests make their own.
class Store {
 public:
  // Stores `value`; logs "Tdd changed to ..." at info when it differs. The
  // line is written under the lock, so the log shows changes in their order.
  void UpdateTDD(bool value);
  bool Get();

 private:
  std::mutex metricsMutex_;
  Metrics metrics_;
};

}  // namespace lumivane::metrics
