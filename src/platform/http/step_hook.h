// Module-internal: a seam for tests. The client calls the hook with a
// step's name ("resolve", "connect", "tunnel", "handshake", "write", "read
// head", "bound") as that step's completion begins, so that a test can make
// one of them throw. Set it while no request is in flight.
#pragma once

#include <functional>
#include <string_view>

namespace lumivane::platform::http::detail {

using StepHook = std::function<void(std::string_view step)>;

void SetStepHookForTest(StepHook hook);

// The hook as set; empty when none is.
const StepHook& CurrentStepHook();

}  // namespace lumivane::platform::http::detail
