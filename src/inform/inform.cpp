#include "inform/inform.h"

#include "config/config.h"
#include "inform/forwarder.h"
#include "platform/asio/context.h"

namespace lumivane::inform {

namespace {
Forwarder& forwarder() {
  // Never destroyed: sends may still be in flight while the process exits.
  static Forwarder* const instance = new Forwarder(Forwarder::Deps{
      .config = config::Get,
      .client = &platform::http::Default(),
      .executor = platform::asio::ProcessContext().get_executor(),
      .monotonic = std::chrono::steady_clock::now,
      .wall = std::chrono::system_clock::now,
  });
  return *instance;
}
}  // namespace

void Inform(bool tdd, std::function<void(bool sent)> done) {
  forwarder().Inform(tdd, std::move(done));
}

}  // namespace lumivane::inform
