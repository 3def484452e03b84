// The forwarder: passes each switch value on to the information system by an
// HTTP PUT, behind a resend throttle that holds an unchanged value back for
// the configured interval.
#pragma once

namespace lumivane::inform {

// Sends `tdd` unless the throttle holds it back; true when a send was attempted.
bool Inform(bool tdd);

// True when the throttle holds `tdd` back, decided without waiting for a send
// in progress; false means: call Inform.
bool HoldsBack(bool tdd);

}  // namespace lumivane::inform
