// The subscription attempt, the ticker and the silence watchdog; everything
// outside them comes in as Deps, so they run against fakes as well.

#include <algorithm>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "logging/logger.h"
#include "platform/json/json_writer.h"
#include "platform/net/host.h"
#include "subscriber/subscriber.h"

namespace lumivane::subscriber {

using logging::Level;
using namespace std::chrono_literals;

std::string Encode(const SubscribeMessage& message) {
  std::string out;
  platform::json::ObjectWriter(out)
      .String("address", message.Address)
      .Unsigned("port", message.Port)
      .End();
  return out;
}

std::chrono::nanoseconds WatchPeriod(const config::Config& config) {
  // A ticker needs a positive period; a negative timeout gets the same
  // default as an absent one.
  const auto timeout = config.File.Return.Timeout;
  return timeout > 0ns ? timeout : std::chrono::nanoseconds(60s);
}

std::chrono::nanoseconds RequestBound(const config::Config& config) {
  const auto timeout = config.File.MucComm.Timeout;
  return timeout > 0ns ? timeout : std::chrono::nanoseconds(10s);
}

namespace {

// Until when an attempt waits for the answer of a lookup bounded by `bound`
// that starts at `now`: past the bound by a margin, for the event loop hands
// the answer over a moment after the bound at worst. The margin is as long
// as the bound again, at most a second; a bound of centuries saturates.
Clock::time_point lookupDeadline(Clock::time_point now, std::chrono::nanoseconds bound) {
  const auto margin = std::min(bound, std::chrono::nanoseconds(1s));
  const auto room = Clock::time_point::max() - now;
  if (bound >= room || margin >= room - bound) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(bound + margin);
}

}  // namespace

// --- Ticker ---

Ticker::Ticker(Clock::time_point start, std::chrono::nanoseconds period)
    : start_(start), period_(period > 0ns ? period : std::chrono::nanoseconds(1)) {}

Clock::time_point Ticker::NextDue() const {
  // Saturates instead of overflowing for periods of centuries.
  const auto room = Clock::time_point::max() - start_;
  const std::int64_t next = taken_ + 1;
  if (next > room / period_) return Clock::time_point::max();
  return start_ + std::chrono::duration_cast<Clock::duration>(next * period_);
}

bool Ticker::Take(Clock::time_point now) {
  if (now < NextDue()) return false;
  // Every tick due by now but the one taken is dropped.
  taken_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_) / period_;
  return true;
}

// --- SteadyWaiter ---

Clock::time_point SteadyWaiter::Now() { return Clock::now(); }

void SteadyWaiter::SleepUntil(Clock::time_point deadline) {
  std::this_thread::sleep_until(deadline);
}

// --- Keeper ---

Keeper::Keeper(Deps deps) : deps_(std::move(deps)) {}

void Keeper::Subscribe(std::uint32_t listenPort) {
  const config::Config config = deps_.config();
  logging::Log(Level::Info, "Subscribing to muc_communicator");

  // The listener learns the publisher's addresses before the publisher can
  // start sending to the new subscription.
  announcePublisher(config, true);

  platform::http::Request request;
  request.method = "POST";
  request.url = config.File.MucComm.Url;
  // An address, not a URL's authority: an IPv6 literal goes without the
  // brackets a configuration may give it.
  request.body =
      Encode({std::string(platform::net::Unbracketed(config.File.Return.Host)), listenPort});
  request.contentType = "application/json";
  request.timeout = RequestBound(config);

  const platform::http::Result result = deps_.client->Do(request);
  switch (result.outcome) {
    case platform::http::Result::Outcome::BadUrl:
    case platform::http::Result::Outcome::Transport:
      if (deps_.counters) deps_.counters->CountSubscription(metrics::Subscription::Failed);
      logging::Logf(Level::Error, "Subscribe error {}", result.error);
      return;
    case platform::http::Result::Outcome::Response:
      if (deps_.counters)
        deps_.counters->CountSubscription(result.status == 200 ? metrics::Subscription::Ok
                                                               : metrics::Subscription::Rejected);
      if (result.status != 200) {
        logging::Logf(Level::Error, "Subscribe error returned {}", result.status);
      }
      return;
  }
}

void Keeper::AnnouncePublisher() { announcePublisher(deps_.config(), false); }

void Keeper::announcePublisher(const config::Config& config, bool wait) {
  if (!deps_.resolve) return;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> answered = ended->get_future();
  const auto bound = RequestBound(config);
  const auto deadline = lookupDeadline(Clock::now(), bound);
  deps_.resolve(config.File.MucComm.Host, bound,
                [onResolved = deps_.onResolved, ended](std::vector<std::string> addresses) {
                  if (!addresses.empty() && onResolved) onResolved(std::move(addresses));
                  ended->set_value();
                });
  // The resolver answers within the bound, through the event loop. Should
  // the answer not come (a loop held up), the attempt goes on without it;
  // the addresses still reach the listener whenever they come.
  if (wait) (void)answered.wait_until(deadline);
}

std::uint32_t Keeper::ReturnPort() { return deps_.port(deps_.config().File.Return.Port); }

void Keeper::Check() {
  // Once the stop has begun, silence means nothing, and a new attempt would
  // only hold the stop up.
  if (stopping()) return;
  const auto period = WatchPeriod(deps_.config());
  const auto age = deps_.age();
  if (age <= period) return;
  logging::Logf(Level::Error, "No data received on listener on {} seconds",
                std::chrono::duration_cast<std::chrono::seconds>(age).count());
  Subscribe(ReturnPort());
}

bool Keeper::stopping() const { return deps_.stopping && deps_.stopping(); }

Watchdog Keeper::Start(Waiter& waiter) {
  // The ticker counts from before the first attempt, so a slow attempt finds
  // a tick waiting when it ends.
  Ticker ticker(waiter.Now(), WatchPeriod(deps_.config()));
  Subscribe(ReturnPort());
  // A stop signal that came while the first attempt ran is noted now, before
  // the watchdog exists: once this returns, start-up takes the signal (it
  // leaves the pending set), and the watchdog may look before the stop has
  // been told that it began.
  (void)stopping();
  return Watchdog(*this, waiter, ticker);
}

// --- Watchdog ---

Watchdog::Watchdog(Keeper& keeper, Waiter& waiter, Ticker ticker)
    : keeper_(keeper), waiter_(waiter), ticker_(ticker) {}

void Watchdog::Step() {
  for (;;) {
    waiter_.SleepUntil(ticker_.NextDue());
    if (ticker_.Take(waiter_.Now())) {
      keeper_.Check();
      return;
    }
  }
}

void Watchdog::RunWhile(const std::function<bool()>& more) {
  while (more()) Step();
}

}  // namespace lumivane::subscriber
