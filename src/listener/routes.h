// The service's route table: which handler serves which method and path.
#pragma once

#include <vector>

#include "listener/router.h"

namespace lumivane::listener {

enum class HandlerKind { Message, Metrics, Health };

struct RouteTable {
  Router router;
  std::vector<HandlerKind> handlers;  // indexed by the router's route number
};

// Builds the router with the four routes of the service.
RouteTable restServer();

}  // namespace lumivane::listener
