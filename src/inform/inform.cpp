#include "inform/inform.h"

#include "config/config.h"
#include "inform/forwarder.h"

namespace lumivane::inform {

bool Inform(bool tdd) {
  // Never destroyed: request threads may still forward while the process exits.
  static Forwarder* const forwarder = new Forwarder(Forwarder::Deps{
      .config = config::Get,
      .client = &platform::http::Default(),
      .monotonic = std::chrono::steady_clock::now,
      .wall = std::chrono::system_clock::now,
  });
  return forwarder->Inform(tdd);
}

}  // namespace lumivane::inform
