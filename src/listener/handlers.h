// The handlers behind the service's routes. Each fills the answer under
// construction; what it leaves unset the server completes (no status: 200,
// no body: Content-Length 0).
#pragma once

#include <functional>

#include "listener/deps.h"
#include "listener/router.h"
#include "types/sensor_data.h"

namespace lumivane::listener {

// GET /livez and GET /readyz: the service is live and ready while it serves.
void processHealth(Answer& answer);

// GET /metricz: the switch metric as a JSON document.
void processMetrics(const Deps& deps, Answer& answer);

// GET /metrics: the exposition for a scraper, when the service offers one.
void processExposition(const Deps& deps, Answer& answer);

// POST /: a status message whose body `decoder` has read. An undecodable
// body is answered 400 at once; a value is forwarded, and once its forward
// has ended the arrival and the metric are recorded. `answered` runs when
// `answer` is complete: at once, or later on the forwarder's strand.
void processMessage(const Deps& deps, const types::SensorDataDecoder& decoder, Answer& answer,
                    std::function<void()> answered);

}  // namespace lumivane::listener
