// The handlers behind the service's routes. Each fills the answer under
// construction; what it leaves unset the server completes (no status: 200,
// no body: Content-Length 0).
#pragma once

#include "listener/router.h"
#include "listener/server.h"
#include "types/sensor_data.h"

namespace lumivane::listener {

// GET /livez and GET /readyz: the service is live and ready while it serves.
void processHealth(Answer& answer);

// GET /metricz: the switch metric as a JSON document.
void processMetrics(const Services& services, Answer& answer);

// POST /: a status message whose body `decoder` has read. Forwards the
// switch value (this may block on the send), then records the arrival and
// the metric. Runs on a worker thread.
void processMessage(const Services& services, const types::SensorDataDecoder& decoder,
                    Answer& answer);

}  // namespace lumivane::listener
