// The forwarder: passes each switch value on to the information system by an
// HTTP PUT, behind a resend throttle that holds an unchanged value back for
// the configured interval.
#pragma once

#include <functional>

namespace lumivane::inform {

// Sends `tdd` unless the throttle holds it back; `done` runs on the process's
// event loop once that is settled, with true when a send was attempted.
void Inform(bool tdd, std::function<void(bool sent)> done);

}  // namespace lumivane::inform
