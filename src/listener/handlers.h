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
// the metric. It comes in two steps so that the I/O thread can settle what
// needs no waiting:
// acceptMessage answers an undecodable body and settles a value that the
// throttle holds back at once; it returns false when the value must be
// forwarded, which forwardMessage then does on a worker thread.
bool acceptMessage(const Services& services, const types::SensorDataDecoder& decoder,
                   Answer& answer);
void forwardMessage(const Services& services, bool tdd);
// Both steps in one, on the calling thread.
void processMessage(const Services& services, const types::SensorDataDecoder& decoder,
                    Answer& answer);

}  // namespace lumivane::listener
