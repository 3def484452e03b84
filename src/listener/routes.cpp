/*
 * Fills the router and the handler list in step, so that the number of a matched route indexes its
 * handler.
 */
#include "listener/routes.h"

namespace lumivane::listener {

RouteTable RestServer(bool exposition) {
  RouteTable t;
  auto add = [&t](const char* method, const char* path, HandlerKind kind) {
    const int id = t.router.Add(method, path);
    // The number is an index, so number 3 needs a size of 4.
    t.handlers.resize(static_cast<std::size_t>(id) + 1);
    t.handlers[static_cast<std::size_t>(id)] = kind;
  };
  add("POST", "/", HandlerKind::Message);
  add("GET", "/metricz", HandlerKind::Metrics);
  add("GET", "/livez", HandlerKind::Health);
  add("GET", "/readyz", HandlerKind::Health);
  if (exposition) add("GET", "/metrics", HandlerKind::Exposition);
  return t;
}

}  // namespace lumivane::listener
