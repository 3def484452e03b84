// The process-wide keeper: the shared configuration record, the listener's
// age of the last status message, the process's HTTP client.

#include "subscriber/subscriber.h"

#include <mutex>
#include <thread>
#include <utility>

#include "listener/listener.h"

namespace lumivane::subscriber {
namespace {

std::mutex hookMutex;
std::function<void(std::vector<std::string>)> hook;

void announce(std::vector<std::string> addresses) {
  std::function<void(std::vector<std::string>)> h;
  {
    std::lock_guard lock(hookMutex);
    h = hook;
  }
  if (h) h(std::move(addresses));
}

Keeper& process() {
  // Never destroyed: the watchdog thread uses it until the process ends.
  static Keeper* const keeper = new Keeper(Peers{
      [] { return config::Get(); },
      [](std::string_view port) { return config::GetPort(port); },
      [] { return listener::GetAge(); },
      ResolveHost,
      announce,
      &platform::http::Default(),
  });
  return *keeper;
}

}  // namespace

void SubscriptionController() {
  static HandoffWaiter* const waiter = new HandoffWaiter(config::Get().ShutdownController);
  Watchdog watchdog = process().Start(*waiter);
  std::thread([watchdog]() mutable { watchdog.RunWhile([] { return true; }); }).detach();
}

void Subscribe(std::uint32_t listenPort) { process().Subscribe(listenPort); }

std::vector<std::string> ResolvePublisher() { return ResolveHost(config::Get().File.MucComm.Host); }

void SetOnResolved(std::function<void(std::vector<std::string>)> onResolved) {
  std::lock_guard lock(hookMutex);
  hook = std::move(onResolved);
}

}  // namespace lumivane::subscriber
