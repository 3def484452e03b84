// The watchdog's own thread.

#include "subscriber/subscriber.h"

#include <thread>

namespace lumivane::subscriber {

void SubscriptionController(Keeper& keeper, Waiter& waiter) {
  Watchdog watchdog = keeper.Start(waiter);
  // The watchdog turns for the life of the process; the process ends
  // without joining it.
  std::thread([watchdog]() mutable { watchdog.RunWhile([] { return true; }); }).detach();
}

}  // namespace lumivane::subscriber
