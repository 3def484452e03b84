// The service's route table: which handler serves which method and path.
#pragma once

#include <vector>

#include "listener/router.h"

namespace lumivane::listener {

enum class HandlerKind { Message, Metrics, Health, Exposition };

struct RouteTable {
  Router router;
  std::vector<HandlerKind> handlers;  // indexed by the router's route number
};

// Builds the router with the four routes of the service, and GET /metrics
// for a scraper when `exposition` is set.
RouteTable RestServer(bool exposition = false);

}  // namespace lumivane::listener
