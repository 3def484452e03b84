// The switch metric: the last switch value the publisher reported, served on
// GET /metricz. A change is logged once.
#pragma once

namespace lumivane::metrics {

struct Metrics {
  bool Tdd = false;
};

// Stores `value`; logs "Tdd changed to ..." at info when it differs.
void UpdateTDD(bool value);

// The stored value.
bool Get();

}  // namespace lumivane::metrics
