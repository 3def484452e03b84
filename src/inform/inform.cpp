#include "inform/inform.h"

#include "config/config.h"
#include "inform/forwarder.h"

namespace lumivane::inform {

namespace {
Forwarder& forwarder() {
  // Never destroyed: request threads may still forward while the process exits.
  static Forwarder* const instance = new Forwarder(Forwarder::Deps{
      .config = config::Get,
      .client = &platform::http::Default(),
      .monotonic = std::chrono::steady_clock::now,
      .wall = std::chrono::system_clock::now,
  });
  return *instance;
}
}  // namespace

bool Inform(bool tdd) { return forwarder().Inform(tdd); }

bool HoldsBack(bool tdd) { return forwarder().HoldsBack(tdd); }

}  // namespace lumivane::inform
